// SMBIOS producer over a real table: each record is its formatted area
// followed by its string set, kept in handle order. It offers
// EFI_SMBIOS_PROTOCOL (Add, UpdateString, Remove, GetNext) and the platform's
// SMBIOS_EDIT_PROTOCOL (DeleteRecord, GetRecordCopy) over the same table.
// Every call is traced and can be failed through the machine's fault
// injector, under the names "Smbios.Add", "Smbios.UpdateString",
// "Smbios.Remove", "Smbios.GetNext", "SmbiosEdit.DeleteRecord" and
// "SmbiosEdit.GetRecordCopy", by the rule sim/service.h declares for them: an
// injected warning lets the call run and replaces the status of one that did
// its work, GetNext's end of the table included (a warning without a record).
// The protocols and the records lie in core memory (the protocols region):
// module code reads them; a record replaced or taken out goes out of use.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/smbios_edit.h"
#include "sim/dxe_core.h"
#include "uefi/smbios.h"

namespace sim {

class SmbiosTable {
 public:
  // Record copies come from the core's pool.
  SmbiosTable(Machine &machine, DxeCore &dxe);
  ~SmbiosTable();
  SmbiosTable(const SmbiosTable &) = delete;
  SmbiosTable &operator=(const SmbiosTable &) = delete;

  // Builds and adds a record: type, handle (0xFFFE: the lowest free one),
  // the formatted area after the 4-byte header, and the strings. Returns the
  // handle given, or 0xFFFF when the handle is taken.
  uint16_t AddRecord(uint8_t type, uint16_t handle, const std::vector<uint8_t> &formatted,
                     const std::vector<std::string> &strings);

  // The record with this handle, or nullptr.
  const uint8_t *Record(uint16_t handle) const;
  size_t RecordSize(uint16_t handle) const;
  // The strings of a record's string set, in order.
  std::vector<std::string> Strings(uint16_t handle) const;
  // Handles in table order, optionally of one type only.
  std::vector<uint16_t> Handles(int type = -1) const;
  // The records Remove and DeleteRecord took out, as they were, in the order taken.
  const std::vector<std::vector<uint8_t>> &Removed() const { return removed_; }

  EFI_SMBIOS_PROTOCOL *Protocol() { return protocol_; }
  SMBIOS_EDIT_PROTOCOL *EditProtocol() { return edit_; }

  // The longest string UpdateString takes, as in the PI producer.
  static constexpr size_t kMaxStringLength = 64;

 private:
  struct Entry {
    uint16_t handle;
    size_t size;
    CoreBlock block;  // exactly size bytes
    uint8_t *bytes() const { return block.bytes(); }
  };
  static SmbiosTable &Self();
  static SmbiosTable &FromThis(const EFI_SMBIOS_PROTOCOL *self);
  Entry *Find(uint16_t handle);
  const Entry *Find(uint16_t handle) const;
  EFI_STATUS Insert(const uint8_t *record, size_t size, uint16_t handle);
  uint16_t FreeHandle() const;
  void Take(std::vector<Entry>::iterator it);

  static EFI_STATUS EFIAPI AddImpl(const EFI_SMBIOS_PROTOCOL *, EFI_HANDLE, EFI_SMBIOS_HANDLE *,
                                   EFI_SMBIOS_TABLE_HEADER *);
  static EFI_STATUS EFIAPI UpdateStringImpl(const EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE *,
                                            UINTN *, CHAR8 *);
  static EFI_STATUS EFIAPI RemoveImpl(const EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE);
  static EFI_STATUS EFIAPI GetNextImpl(const EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE *,
                                       EFI_SMBIOS_TYPE *, EFI_SMBIOS_TABLE_HEADER **, EFI_HANDLE *);
  static EFI_STATUS EFIAPI DeleteRecordImpl(UINT16);
  static EFI_STATUS EFIAPI GetRecordCopyImpl(UINT8, UINT8, EFI_SMBIOS_TABLE_HEADER **, UINT64 *);
  static EFI_STATUS EFIAPI UnexpectedEditImpl();

  Machine &machine_;
  DxeCore &dxe_;
  CoreBlock protocolBlock_, editBlock_;
  EFI_SMBIOS_PROTOCOL *protocol_;
  SMBIOS_EDIT_PROTOCOL *edit_;
  std::vector<Entry> records_;  // sorted by handle
  std::vector<std::vector<uint8_t>> removed_;
  SmbiosTable *previous_;

 public:
  unsigned unexpectedEditCalls = 0;
};

// A record's bytes: its formatted area (header included), then its string
// set; a record without strings ends in two zero bytes.
std::vector<uint8_t> SmbiosRecordBytes(const uint8_t *formattedArea, size_t formattedSize,
                                       const std::vector<std::string> &strings);
// Size of a record: formatted area, strings, and the NUL that ends the set
// (two NULs when the set is empty). 0 when no end is found within limit.
size_t SmbiosRecordSize(const uint8_t *record, size_t limit);

}  // namespace sim
