// A HOB list in one fixed buffer in core memory (a HOB region of
// sim/core_memory.h): the hand-off HOB first, the end-of-list HOB last, new
// HOBs inserted in front of the end as a PEI core creates them.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/core_memory.h"
#include "uefi/hob.h"

namespace sim {

class HobList {
 public:
  // A PEI module may write the HOBs it creates (and so the list); a DXE
  // driver may only read it.
  explicit HobList(Region region = Region::Hob, size_t capacity = 64 * 1024);

  // Start of the list (the hand-off HOB).
  void *Head() { return bufferAligned_; }
  const void *Head() const { return bufferAligned_; }

  // Appends a HOB of the given type and total length (rounded up to 8 by the
  // caller's choice; length is used exactly), header filled in, body set to
  // bodyFill. Returns nullptr when the buffer is full.
  void *Create(uint16_t type, uint16_t length);
  // A PEI core need not clear a new HOB; tests set this to see who relies on it.
  uint8_t bodyFill = 0;
  // A GUID-extension HOB with the given data.
  void *AddGuidHob(const EFI_GUID &name, const std::vector<uint8_t> &data = {});
  // Raw bytes placed after the end-of-list HOB, for tests of walks that must stop there.
  void AppendAfterEnd(const std::vector<uint8_t> &bytes);

  // GUID HOBs with this name, in list order.
  std::vector<EFI_HOB_GUID_TYPE *> FindGuidHobs(const EFI_GUID &name);
  size_t UsedBytes() const { return end_ + sizeof(EFI_HOB_GENERIC_HEADER); }
  // The end-of-list HOB.
  const void *End() const { return bufferAligned_ + end_; }
  size_t Capacity() const { return capacity_; }

 private:
  void WriteEnd();
  CoreBlock storage_;
  uint8_t *bufferAligned_;
  size_t capacity_;
  size_t end_;  // offset of the end-of-list HOB
};

}  // namespace sim
