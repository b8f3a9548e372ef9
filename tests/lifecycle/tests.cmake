# The full-board fault sweeps boot the platform description in data/ through the tools' reader
# and boot session, as smbios-boot does.
target_sources(lifecycle_tests PRIVATE ${PROJECT_SOURCE_DIR}/tools/boot_session.cpp)
target_link_libraries(lifecycle_tests PRIVATE smbios_tools)
