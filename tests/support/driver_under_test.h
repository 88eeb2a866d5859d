// The DXE driver under test as a test starts it, on either back-end
// (sim/board/modules.h): its host build linked into the test program, or its
// image (build/images) on the emulator back-end, loaded afresh for the machine
// it runs on. A test body written against this runs unchanged with both; the
// ctest entries with `image` in their names are the image runs.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/build_paths.h"
#include "sim/board/image_modules.h"
#include "sim/dxe_core.h"

// Test-name suffix: .../HostBuild or .../Image.
inline std::string BackendParamName(const ::testing::TestParamInfo<boot::Backend> &info) {
  return boot::BackendName(info.param);
}

class DriverUnderTest {
 public:
  // A fresh start of the driver on machine: the host build's module-wide
  // state forgotten (forget), or the image loaded anew with its initial data.
  DriverUnderTest(boot::Backend backend, sim::Machine &machine, boot::Module module,
                  sim::DxeCore::ImageEntry linkedEntry, std::function<void()> forget)
      : machine_(machine), module_(module) {
    boot::ModuleSource source;
    source.backend = backend;
    source.imageDir = host::kImageDir;
    source.host.linked.push_back(
        {module, {{boot::EntryName(module), reinterpret_cast<const void *>(linkedEntry)}}, std::move(forget)});
    modules_ = boot::LoadModules(source, machine, nullptr, {module});
    if (!modules_->Entry(module)) throw std::runtime_error(modules_->LoadError(module));
    // A real stack holds what earlier code left: a local read before it is
    // written must not find zeros (0xA5: odd, and no pointer).
    modules_->FillStack(0xA5);
  }

  sim::DxeCore::ImageEntry Entry() const {
    return reinterpret_cast<sim::DxeCore::ImageEntry>((uintptr_t)modules_->Entry(module_));
  }

  // A function or datum of the driver as the simulated core sees it: the host
  // build's own address, or the image's, from its linker map.
  uint64_t Address(const char *name, const void *hostAddress) const {
    uint64_t address = modules_->Symbol(module_, name, hostAddress);
    if (!address) ADD_FAILURE() << boot::ImageFile(module_) << "'s map has no symbol " << name;
    return address;
  }
  template <class T>
  T *Pointer(const char *name, T *hostAddress) const {
    return reinterpret_cast<T *>((uintptr_t)Address(name, hostAddress));
  }

  // Calls one of the driver's functions directly: the host build's, or the
  // image's copy of it (run in the guest) when the linker kept it.
  template <class F, class... A>
  auto Call(const char *name, F hostFunction, A... args) {
    if (!Address(name, reinterpret_cast<const void *>(hostFunction)))
      throw std::runtime_error(std::string("no function ") + name + " to call");
    return modules_->Call(machine_, module_, name, hostFunction, args...);
  }

  bool OnImage() const { return modules_->OnImage(); }

 private:
  sim::Machine &machine_;
  boot::Module module_;
  std::shared_ptr<boot::Modules> modules_;
};
