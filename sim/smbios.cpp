#include "sim/smbios.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/module_call.h"
#include "sim/service.h"

namespace sim {

namespace {
SmbiosTable *gSmbios = nullptr;

constexpr EFI_STATUS kAlreadyStarted = EfiErrorCode(20);
constexpr uint16_t kLastValidHandle = 0xFEFF;
constexpr size_t kMaxRecordSize = 0x10000;

// Strings of a well-formed record's string set.
std::vector<std::string> ParseStrings(const uint8_t *record, size_t size) {
  std::vector<std::string> out;
  size_t p = record[1];
  while (p < size && record[p] != 0) {
    std::string s;
    while (p < size && record[p] != 0) s.push_back((char)record[p++]);
    out.push_back(s);
    p++;
  }
  return out;
}


}  // namespace

std::vector<uint8_t> SmbiosRecordBytes(const uint8_t *formattedArea, size_t formattedSize,
                                       const std::vector<std::string> &strings) {
  std::vector<uint8_t> out(formattedArea, formattedArea + formattedSize);
  for (auto &s : strings) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  if (strings.empty()) out.push_back(0);
  out.push_back(0);
  return out;
}

size_t SmbiosRecordSize(const uint8_t *record, size_t limit) {
  if (limit < sizeof(EFI_SMBIOS_TABLE_HEADER) || record[1] < sizeof(EFI_SMBIOS_TABLE_HEADER))
    return 0;
  size_t p = record[1];
  if (p + 1 >= limit) return 0;
  if (record[p] == 0 && record[p + 1] == 0) return p + 2;
  while (p < limit) {
    while (p < limit && record[p] != 0) p++;
    if (++p >= limit) return 0;
    if (record[p] == 0) return p + 1;
  }
  return 0;
}

SmbiosTable::SmbiosTable(Machine &machine, DxeCore &dxe)
    : machine_(machine),
      dxe_(dxe),
      protocolBlock_(Region::Protocols, sizeof(EFI_SMBIOS_PROTOCOL), kRead),
      editBlock_(Region::Protocols, sizeof(SMBIOS_EDIT_PROTOCOL), kRead),
      protocol_(protocolBlock_.as<EFI_SMBIOS_PROTOCOL>()),
      edit_(editBlock_.as<SMBIOS_EDIT_PROTOCOL>()),
      previous_(gSmbios) {
  gSmbios = this;
  CoreMemory::Get().Mark(protocol_, false, true);
  CoreMemory::Get().Mark(edit_, false, true);
  protocol_->Add = &AddImpl;
  protocol_->UpdateString = &UpdateStringImpl;
  protocol_->Remove = &RemoveImpl;
  protocol_->GetNext = &GetNextImpl;
  protocol_->MajorVersion = 3;
  protocol_->MinorVersion = 2;
  for (auto &m : edit_->Unused0) m = &UnexpectedEditImpl;
  edit_->Unused7 = &UnexpectedEditImpl;
  edit_->DeleteRecord = &DeleteRecordImpl;
  edit_->GetRecordCopy = &GetRecordCopyImpl;
}

SmbiosTable::~SmbiosTable() {
  if (gSmbios == this) gSmbios = previous_;
}

SmbiosTable &SmbiosTable::Self() {
  if (!gSmbios) throw std::logic_error("no simulated SMBIOS table");
  return *gSmbios;
}

SmbiosTable &SmbiosTable::FromThis(const EFI_SMBIOS_PROTOCOL *self) {
  // The protocol is a member: its address names the table.
  for (SmbiosTable *t = gSmbios; t; t = t->previous_)
    if (t->protocol_ == self) return *t;
  throw std::logic_error("SMBIOS protocol called with a foreign This");
}

void SmbiosTable::Take(std::vector<Entry>::iterator it) {
  removed_.emplace_back(it->bytes(), it->bytes() + it->size);
  records_.erase(it);
}

SmbiosTable::Entry *SmbiosTable::Find(uint16_t handle) {
  for (auto &e : records_)
    if (e.handle == handle) return &e;
  return nullptr;
}

const SmbiosTable::Entry *SmbiosTable::Find(uint16_t handle) const {
  for (auto &e : records_)
    if (e.handle == handle) return &e;
  return nullptr;
}

uint16_t SmbiosTable::FreeHandle() const {
  for (uint32_t h = 0; h <= kLastValidHandle; h++)
    if (!Find((uint16_t)h)) return (uint16_t)h;
  return 0xFFFF;
}

EFI_STATUS SmbiosTable::Insert(const uint8_t *record, size_t size, uint16_t handle) {
  if (handle == SMBIOS_HANDLE_PI_RESERVED) handle = FreeHandle();
  if (handle > kLastValidHandle || Find(handle)) return kAlreadyStarted;
  Entry e{handle, size, CoreBlock::Try(Region::Protocols, size, kRead)};
  if (!e.block) return EFI_OUT_OF_RESOURCES;
  std::memcpy(e.bytes(), record, size);
  e.bytes()[2] = (uint8_t)handle;
  e.bytes()[3] = (uint8_t)(handle >> 8);
  auto at = std::lower_bound(records_.begin(), records_.end(), handle,
                             [](const Entry &x, uint16_t h) { return x.handle < h; });
  records_.insert(at, std::move(e));
  return EFI_SUCCESS;
}

uint16_t SmbiosTable::AddRecord(uint8_t type, uint16_t handle,
                                const std::vector<uint8_t> &formatted,
                                const std::vector<std::string> &strings) {
  std::vector<uint8_t> head = {type, (uint8_t)(4 + formatted.size()), (uint8_t)handle,
                               (uint8_t)(handle >> 8)};
  head.insert(head.end(), formatted.begin(), formatted.end());
  std::vector<uint8_t> record = SmbiosRecordBytes(head.data(), head.size(), strings);
  uint16_t given = handle == SMBIOS_HANDLE_PI_RESERVED ? FreeHandle() : handle;
  if (Insert(record.data(), record.size(), given) != EFI_SUCCESS) return 0xFFFF;
  return given;
}

const uint8_t *SmbiosTable::Record(uint16_t handle) const {
  const Entry *e = Find(handle);
  return e ? e->bytes() : nullptr;
}

size_t SmbiosTable::RecordSize(uint16_t handle) const {
  const Entry *e = Find(handle);
  return e ? e->size : 0;
}

std::vector<std::string> SmbiosTable::Strings(uint16_t handle) const {
  const Entry *e = Find(handle);
  return e ? ParseStrings(e->bytes(), e->size) : std::vector<std::string>{};
}

std::vector<uint16_t> SmbiosTable::Handles(int type) const {
  std::vector<uint16_t> out;
  for (auto &e : records_)
    if (type < 0 || e.bytes()[0] == type) out.push_back(e.handle);
  return out;
}

EFI_STATUS EFIAPI SmbiosTable::AddImpl(const EFI_SMBIOS_PROTOCOL *self, EFI_HANDLE producer,
                                       EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TABLE_HEADER *record) {
  SmbiosTable &t = FromThis(self);
  CheckModuleMemory(t.machine_, handle, sizeof *handle, true, "Smbios.Add", "SmbiosHandle");
  return Serve<services::kSmbiosAdd>(t.machine_, {producer, handle ? (uint64_t)*handle : 0, record}, [&](const ServiceCall &call) -> EFI_STATUS {
    if (!handle || !record) return EFI_INVALID_PARAMETER;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(record);
    // The record's header first, then its whole formatted area and strings.
    CheckModuleMemory(t.machine_, bytes, sizeof(EFI_SMBIOS_TABLE_HEADER), false, "Smbios.Add", "Record");
    size_t limit = kMaxRecordSize;
    while (limit > sizeof(EFI_SMBIOS_TABLE_HEADER) && t.machine_.moduleCode &&
           !t.machine_.moduleCode->Reaches((uint64_t)(uintptr_t)bytes, limit, false))
      limit /= 2;
    size_t size = SmbiosRecordSize(bytes, limit);
    if (size == 0) return EFI_INVALID_PARAMETER;
    uint16_t given = *handle == SMBIOS_HANDLE_PI_RESERVED ? t.FreeHandle() : *handle;
    EFI_STATUS st = t.Insert(bytes, size, given);
    if (st == EFI_SUCCESS) *handle = given;
    return call.Done(st);
  });
}

EFI_STATUS EFIAPI SmbiosTable::UpdateStringImpl(const EFI_SMBIOS_PROTOCOL *self,
                                                EFI_SMBIOS_HANDLE *handle, UINTN *stringNumber,
                                                CHAR8 *string) {
  SmbiosTable &t = FromThis(self);
  CheckModuleMemory(t.machine_, handle, sizeof *handle, false, "Smbios.UpdateString", "SmbiosHandle");
  CheckModuleMemory(t.machine_, stringNumber, sizeof *stringNumber, false, "Smbios.UpdateString", "StringNumber");
  return Serve<services::kSmbiosUpdateString>(t.machine_, {handle ? *handle : 0xFFFFFFFFu,
                                               stringNumber ? *stringNumber : 0, string}, [&](const ServiceCall &call) -> EFI_STATUS {
    if (!handle || !stringNumber || !string) return EFI_INVALID_PARAMETER;
    size_t length = 0;
    while (length <= kMaxStringLength) {
      CheckModuleMemory(t.machine_, string + length, 1, false, "Smbios.UpdateString", "String");
      if (string[length] == 0) break;
      length++;
    }
    if (length > kMaxStringLength) return EFI_UNSUPPORTED;
    Entry *e = t.Find(*handle);
    if (!e) return EFI_INVALID_PARAMETER;
    std::vector<std::string> strings = ParseStrings(e->bytes(), e->size);
    if (*stringNumber == 0 || *stringNumber > strings.size()) return EFI_NOT_FOUND;
    strings[*stringNumber - 1].assign(string, length);
    // The record is rebuilt in a new block: a pointer to the old one dies.
    std::vector<uint8_t> rebuilt = SmbiosRecordBytes(e->bytes(), e->bytes()[1], strings);
    CoreBlock block = CoreBlock::Try(Region::Protocols, rebuilt.size(), kRead);
    if (!block) return EFI_OUT_OF_RESOURCES;
    e->block = std::move(block);
    e->size = rebuilt.size();
    std::memcpy(e->bytes(), rebuilt.data(), rebuilt.size());
    return call.Done(EFI_SUCCESS);
  });
}

EFI_STATUS EFIAPI SmbiosTable::RemoveImpl(const EFI_SMBIOS_PROTOCOL *self,
                                          EFI_SMBIOS_HANDLE handle) {
  SmbiosTable &t = FromThis(self);
  return Serve<services::kSmbiosRemove>(t.machine_, {handle}, [&](const ServiceCall &call) -> EFI_STATUS {
    auto it = std::find_if(t.records_.begin(), t.records_.end(),
                           [&](const Entry &e) { return e.handle == handle; });
    if (it == t.records_.end()) return EFI_INVALID_PARAMETER;
    t.Take(it);
    return call.Done(EFI_SUCCESS);
  });
}

EFI_STATUS EFIAPI SmbiosTable::GetNextImpl(const EFI_SMBIOS_PROTOCOL *self,
                                           EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TYPE *type,
                                           EFI_SMBIOS_TABLE_HEADER **record, EFI_HANDLE *producer) {
  SmbiosTable &t = FromThis(self);
  const char *service = "Smbios.GetNext";
  CheckModuleMemory(t.machine_, handle, sizeof *handle, true, service, "SmbiosHandle");
  CheckModuleMemory(t.machine_, type, sizeof *type, false, service, "Type");
  return Serve<services::kSmbiosGetNext>(t.machine_, {handle ? *handle : 0xFFFFFFFFu, type ? *type : 0x100u,
                                          record, producer}, [&](const ServiceCall &call) -> EFI_STATUS {
    if (!handle || !record) return EFI_INVALID_PARAMETER;
    CheckModuleMemory(t.machine_, record, sizeof *record, true, service, "Record");
    CheckModuleMemory(t.machine_, producer, sizeof *producer, true, service, "ProducerHandle");
    size_t start = 0;
    if (*handle != SMBIOS_HANDLE_PI_RESERVED) {
      while (start < t.records_.size() && t.records_[start].handle != *handle) start++;
      if (start == t.records_.size()) return EFI_NOT_FOUND;
      start++;
    }
    for (size_t i = start; i < t.records_.size(); i++) {
      Entry &e = t.records_[i];
      if (type && e.bytes()[0] != *type) continue;
      *handle = e.handle;
      *record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(e.bytes());
      if (producer) *producer = nullptr;
      return call.Done(EFI_SUCCESS);
    }
    *handle = SMBIOS_HANDLE_PI_RESERVED;
    // A warning replaces even this answer: the caller gets no record with it.
    return call.Done(EFI_NOT_FOUND);
  });
}

EFI_STATUS EFIAPI SmbiosTable::DeleteRecordImpl(UINT16 handle) {
  SmbiosTable &t = Self();
  return Serve<services::kSmbiosEditDeleteRecord>(t.machine_, {handle}, [&](const ServiceCall &call) -> EFI_STATUS {
    auto it = std::find_if(t.records_.begin(), t.records_.end(),
                           [&](const Entry &e) { return e.handle == handle; });
    if (it == t.records_.end()) return EFI_NOT_FOUND;
    t.Take(it);
    return call.Done(EFI_SUCCESS);
  });
}

EFI_STATUS EFIAPI SmbiosTable::GetRecordCopyImpl(UINT8 type, UINT8 instance,
                                                 EFI_SMBIOS_TABLE_HEADER **record, UINT64 *extra) {
  SmbiosTable &t = Self();
  return Serve<services::kSmbiosEditGetRecordCopy>(t.machine_, {type, instance, record, extra}, [&](const ServiceCall &call) -> EFI_STATUS {
    if (!record) return EFI_INVALID_PARAMETER;
    CheckModuleMemory(t.machine_, record, sizeof *record, true, "SmbiosEdit.GetRecordCopy", "Record");
    CheckModuleMemory(t.machine_, extra, sizeof *extra, true, "SmbiosEdit.GetRecordCopy", "Size");
    // Instances count the records of the type in table order, from 1.
    unsigned seen = 0;
    for (auto &e : t.records_) {
      if (e.bytes()[0] != type || ++seen != instance) continue;
      void *copy = t.dxe_.AllocatePoolFor(e.size);
      if (!copy) return EFI_OUT_OF_RESOURCES;
      std::memcpy(copy, e.bytes(), e.size);
      *record = static_cast<EFI_SMBIOS_TABLE_HEADER *>(copy);
      if (extra) *extra = e.size;
      return call.Done(EFI_SUCCESS);
    }
    return EFI_NOT_FOUND;
  });
}

EFI_STATUS EFIAPI SmbiosTable::UnexpectedEditImpl() {
  SmbiosTable &t = Self();
  t.unexpectedEditCalls++;
  return t.machine_.TracedCall("SmbiosEdit.Unexpected", {}, [&]() -> EFI_STATUS {
    return EFI_UNSUPPORTED;
  });
}

}  // namespace sim
