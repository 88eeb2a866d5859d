// Non-volatile variable store: each variable keeps its name, vendor GUID,
// attributes and exact size.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace sim {

struct Variable {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

class VariableStore {
 public:
  void Set(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
           std::vector<uint8_t> data);
  bool Remove(const std::u16string &name, const EFI_GUID &guid);
  const Variable *Find(const std::u16string &name, const EFI_GUID &guid) const;
  Variable *Find(const std::u16string &name, const EFI_GUID &guid);
  size_t size() const { return vars_.size(); }

  // GetVariable semantics: EFI_NOT_FOUND,
  // EFI_BUFFER_TOO_SMALL with the needed size, or the data copied.
  EFI_STATUS Get(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                 VOID *data) const;
  // SetVariable: size 0 deletes; otherwise stores exactly dataSize bytes.
  EFI_STATUS Put(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                 const VOID *data);

  // Number of SetVariable writes that reached the store.
  unsigned writes = 0;

 private:
  struct Key {
    std::u16string name;
    EFI_GUID guid;
    bool operator<(const Key &o) const;
  };
  std::map<Key, Variable> vars_;
};

std::u16string ToU16(const CHAR16 *s);

}  // namespace sim
