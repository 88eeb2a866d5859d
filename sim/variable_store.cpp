#include "sim/variable_store.h"

#include <cstring>

namespace sim {

std::u16string ToU16(const CHAR16 *s) {
  std::u16string out;
  if (!s) return out;
  while (*s) out.push_back(*s++);
  return out;
}

bool VariableStore::Key::operator<(const Key &o) const {
  if (name != o.name) return name < o.name;
  return std::memcmp(&guid, &o.guid, sizeof guid) < 0;
}

void VariableStore::Set(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                        std::vector<uint8_t> data) {
  vars_[Key{name, guid}] = Variable{attributes, std::move(data)};
}

bool VariableStore::Remove(const std::u16string &name, const EFI_GUID &guid) {
  return vars_.erase(Key{name, guid}) > 0;
}

const Variable *VariableStore::Find(const std::u16string &name, const EFI_GUID &guid) const {
  auto it = vars_.find(Key{name, guid});
  return it == vars_.end() ? nullptr : &it->second;
}

Variable *VariableStore::Find(const std::u16string &name, const EFI_GUID &guid) {
  auto it = vars_.find(Key{name, guid});
  return it == vars_.end() ? nullptr : &it->second;
}

EFI_STATUS VariableStore::Get(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                              UINTN *dataSize, VOID *data) const {
  if (!name || !guid || !dataSize) return EFI_INVALID_PARAMETER;
  const Variable *v = Find(ToU16(name), *guid);
  if (!v) return EFI_NOT_FOUND;
  if (v->data.size() > *dataSize) {
    *dataSize = v->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!data && !v->data.empty()) return EFI_INVALID_PARAMETER;
  if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
  *dataSize = v->data.size();
  if (attributes) *attributes = v->attributes;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::Put(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                              UINTN dataSize, const VOID *data) {
  if (!name || !guid || (dataSize && !data)) return EFI_INVALID_PARAMETER;
  writes++;
  if (dataSize == 0 || attributes == 0) {
    return Remove(ToU16(name), *guid) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  const uint8_t *p = static_cast<const uint8_t *>(data);
  Set(ToU16(name), *guid, attributes, std::vector<uint8_t>(p, p + dataSize));
  return EFI_SUCCESS;
}

}  // namespace sim
