// The DXE driver under test as a test starts it, on either back-end: its host
// build linked into the test program, or its image (build/images) on the
// emulator back-end, loaded afresh for the machine it runs on. A test body
// written against this runs unchanged with both; the ctest entries with
// `image` in their names are the image runs.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/build_paths.h"
#include "sim/dxe_core.h"
#include "sim/emu/dxe_images.h"
#include "sim/module_call.h"
#include "tests/support/module_state.h"

enum class DxeBackend { HostBuild, Image };

// Test-name suffix: .../HostBuild or .../Image.
inline std::string BackendName(const ::testing::TestParamInfo<DxeBackend> &info) {
  return info.param == DxeBackend::HostBuild ? "HostBuild" : "Image";
}

class DxeDriver {
 public:
  // A fresh start of the driver on machine: the host build's module-wide
  // state forgotten, or the image loaded anew with its initial data.
  DxeDriver(DxeBackend backend, sim::Machine &machine, const char *imageName,
            sim::DxeCore::ImageEntry hostEntry)
      : machine_(machine), hostEntry_(hostEntry) {
    if (backend == DxeBackend::HostBuild) {
      ForgetModuleState();
      return;
    }
    images_ = std::make_unique<emu::DxeImages>(machine);
    image_ = &images_->Load(std::string(host::kImageDir) + "/" + imageName);
    // A real stack holds what earlier code left: a local read before it is
    // written must not find zeros (0xA5: odd, and no pointer).
    images_->FillStack(0xA5);
  }

  sim::DxeCore::ImageEntry Entry() const { return image_ ? images_->Entry(*image_) : hostEntry_; }

  // A function or datum of the driver as the simulated core sees it: the host
  // build's own address, or the image's, from its linker map.
  uint64_t Address(const char *name, const void *hostAddress) const {
    if (!image_) return (uint64_t)(uintptr_t)hostAddress;
    uint32_t rva = image_->symbols.Rva(name);
    if (!rva) ADD_FAILURE() << image_->name << "'s map has no symbol " << name;
    return image_->base + rva;
  }
  template <class T>
  T *Pointer(const char *name, T *hostAddress) const {
    return reinterpret_cast<T *>((uintptr_t)Address(name, hostAddress));
  }

  // Calls one of the driver's functions directly: the host build's, or the
  // image's copy of it (run in the guest) when the linker kept it.
  template <class F, class... A>
  auto Call(const char *name, F hostFunction, A... args) {
    if (!image_) return hostFunction(args...);
    return sim::CallModule(machine_, reinterpret_cast<F>((uintptr_t)Address(name, nullptr)),
                           args...);
  }

  bool OnImage() const { return image_ != nullptr; }

 private:
  sim::Machine &machine_;
  sim::DxeCore::ImageEntry hostEntry_;
  std::unique_ptr<emu::DxeImages> images_;
  const emu::GuestImage *image_ = nullptr;
};
