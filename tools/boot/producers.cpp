#include "tools/boot/producers.h"

#include <cstring>
#include <stdexcept>

#include "board/guids.h"
#include "uefi/pcd.h"

namespace boot {

namespace {
Producers *gProducers = nullptr;
uint64_t P(const void *p) { return (uint64_t)(uintptr_t)p; }
}  // namespace

SmbiosRecord ParseSmbiosRecord(const uint8_t *bytes, size_t max) {
  SmbiosRecord r;
  if (max < 4) return r;
  r.type = bytes[0];
  size_t length = bytes[1] < 4 ? 4 : bytes[1];
  r.handle = (uint16_t)(bytes[2] | bytes[3] << 8);
  r.fields.assign(bytes + 4, bytes + std::min(length, max));
  size_t at = length;
  while (at < max && bytes[at] != 0) {
    size_t end = at;
    while (end < max && bytes[end] != 0) end++;
    r.strings.emplace_back(reinterpret_cast<const char *>(bytes + at), end - at);
    at = end + 1;
  }
  return r;
}

struct Producers::Impl {
  static EFI_STATUS EFIAPI SmbiosAdd(const EFI_SMBIOS_PROTOCOL *, EFI_HANDLE, EFI_SMBIOS_HANDLE *,
                                     EFI_SMBIOS_TABLE_HEADER *) {
    Producers &self = Self();
    self.core_.machine().TraceCall("Smbios.Add");
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI SmbiosUpdateString(const EFI_SMBIOS_PROTOCOL *This,
                                              EFI_SMBIOS_HANDLE *Handle, UINTN *StringNumber,
                                              CHAR8 *String) {
    Producers &self = Self();
    self.core_.machine().TraceCall("Smbios.UpdateString",
                                   {P(This), Handle ? *Handle : 0xFFFFu,
                                    StringNumber ? (uint64_t)*StringNumber : 0, P(String)});
    if (!Handle || !StringNumber || !String) return EFI_INVALID_PARAMETER;
    self.updated_.emplace_back(String);
    std::vector<uint8_t> *rec = self.FindRecord(*Handle);
    if (!rec) return EFI_INVALID_PARAMETER;
    SmbiosRecord r = ParseSmbiosRecord(rec->data(), rec->size());
    if (*StringNumber == 0 || *StringNumber > r.strings.size()) return EFI_NOT_FOUND;
    r.strings[*StringNumber - 1] = String;
    *rec = r.Bytes();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SmbiosRemove(const EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE Handle) {
    Producers &self = Self();
    self.core_.machine().TraceCall("Smbios.Remove", {Handle});
    return self.Delete(Handle);
  }

  static EFI_STATUS EFIAPI SmbiosGetNext(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *Handle,
                                         EFI_SMBIOS_TYPE *Type, EFI_SMBIOS_TABLE_HEADER **Record,
                                         EFI_HANDLE *ProducerHandle) {
    Producers &self = Self();
    self.core_.machine().TraceCall("Smbios.GetNext", {P(This), Handle ? *Handle : 0xFFFFu,
                                                      Type ? *Type : 0x100u, P(Record)});
    if (!Handle || !Record) return EFI_INVALID_PARAMETER;
    size_t start = 0;
    if (*Handle != SMBIOS_HANDLE_PI_RESERVED) {
      size_t i = 0;
      while (i < self.smbios_.size() && Handle16(*self.smbios_[i]) != *Handle) i++;
      if (i == self.smbios_.size()) return EFI_NOT_FOUND;
      start = i + 1;
    }
    for (size_t i = start; i < self.smbios_.size(); i++) {
      auto &rec = *self.smbios_[i];
      if (Type && rec[0] != *Type) continue;
      *Handle = Handle16(rec);
      *Record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(rec.data());
      if (ProducerHandle) *ProducerHandle = nullptr;
      return EFI_SUCCESS;
    }
    *Handle = SMBIOS_HANDLE_PI_RESERVED;
    return EFI_NOT_FOUND;
  }

  // SMBIOS_EDIT_PROTOCOL members 6 and 8; the driver uses no others.
  static EFI_STATUS EFIAPI EditDeleteRecord(UINT16 Handle) {
    Producers &self = Self();
    self.core_.machine().TraceCall("SmbiosEdit.DeleteRecord", {Handle});
    return self.Delete(Handle);
  }

  // Instances count from 1 in table order among records of the type.
  static EFI_STATUS EFIAPI EditGetRecordCopy(UINT8 Type, UINT8 Instance, VOID **Record,
                                             UINT64 *Extra) {
    Producers &self = Self();
    self.core_.machine().TraceCall("SmbiosEdit.GetRecordCopy",
                                   {Type, Instance, P(Record), P(Extra)});
    if (!Record || !Extra) return EFI_INVALID_PARAMETER;
    unsigned n = 0;
    for (auto &rec : self.smbios_) {
      if ((*rec)[0] != Type || ++n != Instance) continue;
      void *copy = self.core_.AllocatePoolFor(rec->size());
      std::memcpy(copy, rec->data(), rec->size());
      *Record = copy;
      *Extra = rec->size();
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI Unexpected() {
    Producers &self = Self();
    self.core_.unexpectedCalls++;
    self.core_.machine().TraceCall("UnexpectedProducerMember");
    return EFI_UNSUPPORTED;
  }

  static UINT32 EFIAPI PcdGet32(UINTN Token) {
    Producers &self = Self();
    self.core_.machine().TraceCall("Pcd.Get32", {Token});
    if (Token == 484) return self.board_.Pcd484();
    if (Token == 485) return self.board_.Pcd485();
    self.core_.unexpectedCalls++;
    return 0;
  }

  static uint16_t Handle16(const std::vector<uint8_t> &rec) {
    return (uint16_t)(rec[2] | rec[3] << 8);
  }
};

Producers &Producers::Self() {
  if (!gProducers) throw std::logic_error("no simulated producers");
  return *gProducers;
}

Producers::Producers(sim::DxeCore &core, const Board &board)
    : core_(core), board_(board), setupItem_(core.machine()), previous_(gProducers) {
  gProducers = this;
  for (auto &r : board.smbios) smbios_.push_back(std::make_unique<std::vector<uint8_t>>(r.Bytes()));
  smbiosProtocol_ = {&Impl::SmbiosAdd, &Impl::SmbiosUpdateString, &Impl::SmbiosRemove,
                     &Impl::SmbiosGetNext, 3, 2};
  for (auto &m : editTable_) m = reinterpret_cast<void *>(&Impl::Unexpected);
  editTable_[6] = reinterpret_cast<void *>(&Impl::EditDeleteRecord);
  editTable_[8] = reinterpret_cast<void *>(&Impl::EditGetRecordCopy);
  for (auto &m : pcdTable_) m = reinterpret_cast<void *>(&Impl::Unexpected);
  pcdTable_[3] = reinterpret_cast<void *>(&Impl::PcdGet32);
  static_assert(offsetof(PCD_PROTOCOL, Get32) == 3 * sizeof(void *));
  if (board.platformFlags) flags_ = *board.platformFlags;
  flagsProtocol_.Record = flags_.data();
}

Producers::~Producers() {
  if (gProducers == this) gProducers = previous_;
}

void Producers::InstallAll() {
  auto &m = core_.machine();
  const auto &p = board_.producers;
  if (p.smbios) {
    m.Note("DXE: SMBIOS producer installs EFI_SMBIOS_PROTOCOL");
    core_.Install(gEfiSmbiosProtocolGuid, &smbiosProtocol_);
  }
  if (p.smbiosEdit) {
    m.Note("DXE: platform installs SMBIOS_EDIT_PROTOCOL");
    core_.Install(gSmbiosEditProtocolGuid, editTable_);
  }
  if (p.pcd) {
    m.Note("DXE: platform installs PCD_PROTOCOL");
    core_.Install(gPcdProtocolGuid, pcdTable_);
  }
  if (p.platformFlags && board_.platformFlags) {
    m.Note("DXE: platform installs PLATFORM_FLAGS_PROTOCOL");
    core_.Install(gPlatformFlagsProtocolGuid, &flagsProtocol_);
  }
  if (p.setupItem) {
    m.Note("DXE: platform installs SETUP_ITEM_PROTOCOL");
    setupItem_.Install(core_);
  }
}

std::vector<uint8_t> *Producers::FindRecord(uint16_t handle) {
  for (auto &r : smbios_)
    if (Impl::Handle16(*r) == handle) return r.get();
  return nullptr;
}

EFI_STATUS Producers::Delete(uint16_t handle) {
  for (auto it = smbios_.begin(); it != smbios_.end(); ++it)
    if (Impl::Handle16(**it) == handle) {
      smbios_.erase(it);
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

std::vector<std::pair<std::string, uint64_t>> Producers::SetupItems() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (auto &c : setupItem_.calls) out.emplace_back(c.text, c.item);
  return out;
}

std::vector<SmbiosRecord> Producers::SmbiosTable() const {
  std::vector<SmbiosRecord> out;
  for (auto &r : smbios_) out.push_back(ParseSmbiosRecord(r->data(), r->size()));
  return out;
}

}  // namespace boot
