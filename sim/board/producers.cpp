/*
 * Sets up the simulated producers of a board's protocols and reads back what the drivers did to
 * them. The constructor fills the producers from the board, InstallAll publishes those the board
 * enables, and the remaining methods report SMBIOS records, flags, setup items and unexpected
 * calls from the same objects.
 */
#include "sim/board/producers.h"

#include "board/guids.h"

namespace boot {

SmbiosRecord ParseSmbiosRecord(const uint8_t *bytes, size_t max) {
  SmbiosRecord r;
  if (max < 4) return r;
  r.type = bytes[0];
  // A length byte below the 4-byte header is raised to 4, so that the fields' range cannot run
  // backwards.
  size_t length = bytes[1] < 4 ? 4 : bytes[1];
  r.handle = (uint16_t)(bytes[2] | bytes[3] << 8);
  r.fields.assign(bytes + 4, bytes + std::min(length, max));
  size_t at = length;
  // Strings follow the formatted part, and an empty one ends the list. With length 6 and then
  // "AB", 0, "C", 0, 0, the strings start at 6 and 9, and the zero at 11 stops the loop. A length
  // beyond max gives no strings.
  while (at < max && bytes[at] != 0) {
    size_t end = at;
    while (end < max && bytes[end] != 0) end++;
    r.strings.emplace_back(reinterpret_cast<const char *>(bytes + at), end - at);
    at = end + 1;
  }
  return r;
}

Producers::Producers(sim::DxeCore &core, const Board &board)
    : core_(core), board_(board), smbios_(core.machine(), core), pcd_(core.machine()),
      setupItem_(core.machine()) {
  for (auto &r : board.smbios) smbios_.AddRecord(r.type, r.handle, r.fields, r.strings);
  pcd_.tokens[484] = board.Pcd484();
  pcd_.tokens[485] = board.Pcd485();
  // flags_ stays null unless the board has the flags and enables their producer; InstallAll and
  // FlagsRecord both rely on that.
  if (board.platformFlags && board.producers.platformFlags) {
    flags_ = std::make_unique<sim::PlatformFlags>(*board.platformFlags);
    if (!board.platformFlagsRecord) flags_->Protocol()->Record = nullptr;
  }
}

void Producers::InstallAll(const std::function<void(const char *)> &beforeStep) {
  auto &m = core_.machine();
  const auto &p = board_.producers;
  auto step = [&](const char *note) {
    // The callback runs before the note, so anything it adds to the trace comes ahead of the
    // step's own entry.
    if (beforeStep) beforeStep(note);
    m.Note(note);
  };
  if (p.smbios) {
    step(kStepInstallSmbios);
    core_.Install(gEfiSmbiosProtocolGuid, smbios_.Protocol());
  }
  if (p.smbiosEdit) {
    step(kStepInstallSmbiosEdit);
    core_.Install(gSmbiosEditProtocolGuid, smbios_.EditProtocol());
  }
  if (p.pcd) {
    step(kStepInstallPcd);
    pcd_.Install(core_);
  }
  if (flags_) {
    step(kStepInstallPlatformFlags);
    flags_->Install(core_);
  }
  if (p.setupItem) {
    step(kStepInstallSetupItem);
    setupItem_.Install(core_);
  }
}

std::vector<SmbiosRecord> Producers::SmbiosTable() const {
  std::vector<SmbiosRecord> out;
  for (uint16_t h : smbios_.Handles())
    out.push_back(ParseSmbiosRecord(smbios_.Record(h), smbios_.RecordSize(h)));
  return out;
}

std::vector<SmbiosRecord> Producers::SmbiosRemoved() const {
  std::vector<SmbiosRecord> out;
  for (auto &bytes : smbios_.Removed()) out.push_back(ParseSmbiosRecord(bytes.data(), bytes.size()));
  return out;
}

std::optional<std::vector<uint8_t>> Producers::FlagsRecord() const {
  if (!flags_) return std::nullopt;
  return flags_->Bytes();
}

std::vector<std::pair<std::string, uint64_t>> Producers::SetupItems() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (auto &c : setupItem_.calls) out.emplace_back(c.text, c.item);
  return out;
}

unsigned Producers::UnexpectedCalls() const {
  return smbios_.unexpectedEditCalls + pcd_.unexpectedCalls;
}

}  // namespace boot
