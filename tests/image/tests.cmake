# The image suite boots the example platform through the tools' boot session.
target_sources(image_tests PRIVATE ${PROJECT_SOURCE_DIR}/tools/boot_session.cpp)
target_link_libraries(image_tests PRIVATE smbios_tools)

# The image's headers and objects as binutils reads them.
add_test(NAME image_headers
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-driver-image.sh ${SMBIOS_DRIVER_IMAGE}
                 ${SMBIOS_DRIVER_IMAGE_DIR})
# Two builds of the image project into fresh folders give the same bytes.
add_test(NAME image_reproducible
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-image-reproducible.sh)
set_tests_properties(image_reproducible PROPERTIES TIMEOUT 600)
