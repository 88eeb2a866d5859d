// Both implementations of boot::Modules answer alike for the same module: an
// entry point, a datum by name, why a module not loaded has none, and where an
// address lies, named the same way (the report and the sweep name functions
// and modules from it on both back-ends).
#include <gtest/gtest.h>

#include "host/pe_image.h"
#include "tests/support/boot_backends.h"

namespace {

TEST(Modules, BothBackEndsNameTheSameFunctionsAndModules) {
  for (boot::Backend backend : {boot::Backend::HostBuild, boot::Backend::Image}) {
    SCOPED_TRACE(boot::BackendName(backend));
    boot::ModuleSource source = backend == boot::Backend::Image ? boot::ImagesIn(host::kImageDir)
                                                                : boot::HostBuildsOfThisBuild();
    source.host.setupItemDxe.clear();  // BoardInitDxe alone, as a fuzz target loads it
    sim::Machine machine;
    std::shared_ptr<boot::Modules> modules =
        boot::LoadModules(source, machine, nullptr, {boot::Module::BoardInitDxe});
    EXPECT_EQ(modules->backend(), backend);

    const uint64_t entry = modules->Entry(boot::Module::BoardInitDxe);
    ASSERT_NE(entry, 0u) << modules->LoadError(boot::Module::BoardInitDxe);
    EXPECT_EQ(modules->LoadError(boot::Module::BoardInitDxe), "");
    EXPECT_EQ(modules->FunctionName(entry), "BoardInitDxeEntry");
    EXPECT_EQ(modules->ModuleOf(entry), "BoardInitDxe");
    std::optional<sim::Origin> origin = modules->OriginOf(entry + 1);
    ASSERT_TRUE(origin && origin->function);
    EXPECT_EQ(origin->function->name, "BoardInitDxeEntry");
    EXPECT_EQ(origin->function->offset, 1u);
    EXPECT_EQ(origin->Module(), "BoardInitDxe");
    if (backend == boot::Backend::Image) {
      host::PeImage pe = host::ParsePe(host::ReadInput(std::string(host::kImageDir) + "/BoardInitDxe.efi"));
      // With the debug twin beside the image, its source line too.
      EXPECT_EQ(origin->ToString().rfind("BoardInitDxe.efi+" + host::Hex(pe.entryPoint + 1) +
                                             " (BoardInitDxeEntry+0x1, dxe/board/board_init_dxe.cpp:",
                                         0),
                0u)
          << origin->ToString();
    }
    EXPECT_NE(modules->Symbol(boot::Module::BoardInitDxe, "gOnboardLanMacProtocol"), 0u);
    EXPECT_EQ(modules->Symbol(boot::Module::BoardInitDxe, "NoSuchSymbol"), 0u);

    // The driver left out has no entry point, and says why.
    EXPECT_EQ(modules->Entry(boot::Module::SetupItemDxe), 0u);
    EXPECT_NE(modules->LoadError(boot::Module::SetupItemDxe), "");
    // An address in no module: no origin, the address itself as its name.
    int local = 0;
    const uint64_t elsewhere = (uint64_t)(uintptr_t)&local;
    EXPECT_FALSE(modules->OriginOf(elsewhere));
    EXPECT_EQ(modules->FunctionName(elsewhere), host::Hex(elsewhere));
    EXPECT_EQ(modules->ModuleOf(elsewhere), "?");
  }
}

}  // namespace
