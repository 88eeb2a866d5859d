# The packaged modules. Included by the packaging and by the image tests.
set(FW_MODULES BoardInitPei BoardInitDxe SetupItemDxe)

# File GUIDs, fixed for good: volumes, BEFORE/AFTER expressions and tools
# name the modules by them.
set(BoardInitPei_FILE_GUID 2E85D0D4-DB88-4D74-8CC8-B34B9A71953A)
set(BoardInitDxe_FILE_GUID 9CABDAFF-98F7-42F3-AFCB-015343769C3D)
set(SetupItemDxe_FILE_GUID 58DD1BDA-355F-4F35-823F-F35D57A98AC1)

set(BoardInitPei_FILE_TYPE peim)
set(BoardInitDxe_FILE_TYPE driver)
set(SetupItemDxe_FILE_TYPE driver)

# Dispatch conditions (packaging/README.md gives the reasons). An integrator
# overrides one with -D<module>_DEPEX="..." when configuring.
set(BoardInitPei_DEPEX "gEfiPeiReadOnlyVariable2PpiGuid"
    CACHE STRING "Dependency expression of BoardInitPei")
set(BoardInitDxe_DEPEX "gEfiVariableArchProtocolGuid AND gEfiVariableWriteArchProtocolGuid"
    CACHE STRING "Dependency expression of BoardInitDxe")
set(SetupItemDxe_DEPEX "TRUE" CACHE STRING "Dependency expression of SetupItemDxe")

set(FW_VERSION_STRING "1.0" CACHE STRING "Version string of the modules' version sections")
set(FW_BUILD_NUMBER 0 CACHE STRING "Build number of the modules' version sections")

# Size goals in bytes.
set(FW_SIZE_GOALS
  BoardInitPei.efi=4608 BoardInitPei.te=4352 BoardInitDxe.efi=4096 SetupItemDxe.efi=1280)
# What the tests hold each image to. BoardInitDxe is not yet down to its goal
# (the report shows by how much); until it is, it is held to its present size
# so that it cannot grow unnoticed.
set(FW_SIZE_LIMITS
  BoardInitPei.efi=4608 BoardInitPei.te=4352 BoardInitDxe.efi=4224 SetupItemDxe.efi=1280)
