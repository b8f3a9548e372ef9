# smbios-boot and smbios-image, and the library they share: the platform-description reader,
# SMBIOS structure layouts, table walks and diffs, and firmware volume handling.
find_package(yaml-cpp REQUIRED)
find_package(CLI11 REQUIRED)
find_package(nlohmann_json REQUIRED)

add_library(smbios_tools STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/hex.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/yaml_fields.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/smbios_layouts.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/table_image.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/table_diff.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/structure_builder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform_description.cpp)
target_include_directories(smbios_tools PUBLIC ${PROJECT_SOURCE_DIR})
# yaml-cpp 0.7 as Debian ships it exports the plain target name.
target_link_libraries(smbios_tools PUBLIC smbios_sim yaml-cpp nlohmann_json::nlohmann_json)

add_executable(smbios-image ${CMAKE_CURRENT_SOURCE_DIR}/smbios_image.cpp)
target_link_libraries(smbios-image PRIVATE smbios_tools CLI11::CLI11)

add_executable(smbios-boot
  ${CMAKE_CURRENT_SOURCE_DIR}/smbios_boot.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/boot_session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/boot_script.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/boot_report.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/external_tool.cpp)
target_link_libraries(smbios-boot PRIVATE smbios_tools CLI11::CLI11)
# With no PLATFORM argument smbios-boot boots the bundled example.
target_compile_definitions(smbios-boot PRIVATE
  SMBIOS_DEFAULT_PLATFORM="${PROJECT_SOURCE_DIR}/examples/platform.yaml")
