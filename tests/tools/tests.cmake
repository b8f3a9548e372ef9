# The end-to-end tests run the built tools, so the tools are built first, and the tests find
# them in the folder the tools are built into.
add_dependencies(tools_tests smbios-boot smbios-image)
target_compile_definitions(tools_tests PRIVATE SMBIOS_TOOLS_DIR="$<TARGET_FILE_DIR:smbios-boot>")
# The layout agreement test compares the driver's field offsets with the tools' layouts.
target_link_libraries(tools_tests PRIVATE smbios_tools)

# The tools installed into a scratch prefix run from there.
add_test(NAME installed_tools
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/installed_tools_test.sh ${CMAKE_BINARY_DIR})

# The man pages and bash completion agree with --help, in man and in bash.
add_test(NAME manuals COMMAND ${CMAKE_CURRENT_LIST_DIR}/manuals_test.sh ${CMAKE_BINARY_DIR})
