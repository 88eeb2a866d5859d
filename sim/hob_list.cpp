/*
 * Builds a HOB list inside one fixed buffer. Create writes a new HOB over the end marker, moves
 * end_ past it and has WriteEnd place the marker again, so the list can be walked after every
 * call. AddGuidHob builds on Create, and FindGuidHobs steps from HOB to HOB by their lengths.
 */
#include "sim/hob_list.h"

#include <cstring>

namespace sim {

// The capacity must hold at least the hand-off HOB and the end marker.
HobList::HobList(Region region, size_t capacity)
    : storage_(region, capacity, region == Region::PeiHob ? kReadWrite : kRead, 8), bufferAligned_(storage_.bytes()), capacity_(capacity) {
  auto *handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(bufferAligned_);
  handoff->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  handoff->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  handoff->Version = 9;
  end_ = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  WriteEnd();
}

void HobList::WriteEnd() {
  auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(bufferAligned_ + end_);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  auto *handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(bufferAligned_);
  // The hand-off HOB points at the marker, so it has to follow each move.
  handoff->EfiEndOfHobList = reinterpret_cast<uintptr_t>(end);
}

void *HobList::Create(uint16_t type, uint16_t length) {
  if (length < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
  // Room for the marker is counted too, since it moves behind the new HOB.
  if (end_ + length + sizeof(EFI_HOB_GENERIC_HEADER) > capacity_) return nullptr;
  uint8_t *hob = bufferAligned_ + end_;
  std::memset(hob, bodyFill, length);
  auto *hdr = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(hob);
  hdr->HobType = type;
  hdr->HobLength = length;
  hdr->Reserved = 0;
  end_ += length;
  WriteEnd();
  return hob;
}

void *HobList::AddGuidHob(const EFI_GUID &name, const std::vector<uint8_t> &data) {
  // Rounded up to 8 to keep the next HOB aligned: 5 data bytes after the 24-byte header give 32,
  // and the 3 bytes of padding keep bodyFill.
  size_t len = (sizeof(EFI_HOB_GUID_TYPE) + data.size() + 7) & ~size_t(7);
  auto *hob = static_cast<EFI_HOB_GUID_TYPE *>(Create(EFI_HOB_TYPE_GUID_EXTENSION, (uint16_t)len));
  if (!hob) return nullptr;
  hob->Name = name;
  if (!data.empty()) std::memcpy(reinterpret_cast<uint8_t *>(hob) + 24, data.data(), data.size());
  return hob;
}

// end_ does not move, so a later Create overwrites these bytes. Bytes that do not fit are dropped
// as a whole.
void HobList::AppendAfterEnd(const std::vector<uint8_t> &bytes) {
  size_t at = end_ + sizeof(EFI_HOB_GENERIC_HEADER);
  if (at + bytes.size() > capacity_) return;
  std::memcpy(bufferAligned_ + at, bytes.data(), bytes.size());
}

std::vector<EFI_HOB_GUID_TYPE *> HobList::FindGuidHobs(const EFI_GUID &name) {
  std::vector<EFI_HOB_GUID_TYPE *> out;
  uint8_t *p = bufferAligned_;
  while (true) {
    auto *hdr = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(p);
    // A zero length would keep the walk on the same HOB for ever.
    if (hdr->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || hdr->HobLength == 0) break;
    if (hdr->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      auto *g = reinterpret_cast<EFI_HOB_GUID_TYPE *>(p);
      if (g->Name == name) out.push_back(g);
    }
    p += hdr->HobLength;
  }
  return out;
}

}  // namespace sim
