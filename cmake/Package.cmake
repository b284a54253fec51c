# The Debian package (`make deb`, scripts/package-deb): the program in /usr/bin, the face
# runtime, models and their licences in /usr/lib/quelma (where the program looks beside itself),
# a desktop entry and an icon for the applications menu. Its Depends come from the shared
# libraries the program and the runtime link (dpkg-shlibdeps), never from a list kept by hand.
#
# A release build is configured with -DQUELMA_VERSION=v<a>.<b>.<c>.<d> and becomes package version
# <a>.<b>.<c>.<d>; any other version is a development build, packaged as <project version>+dev.

# Installing (and so packaging) builds nothing by itself: scripts/package-deb builds the program
# first, so a tree built for the tests is not rebuilt whole.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(TARGET quelma)
  install(TARGETS quelma RUNTIME DESTINATION bin)
endif()
set(quelma_resources ${CMAKE_SOURCE_DIR}/resources)
install(FILES ${quelma_resources}/libonnxruntime.so ${quelma_resources}/yunet.onnx
        DESTINATION lib/quelma)
# Whichever embedder the machine could fetch, with the licences that came with the pieces.
install(FILES ${quelma_resources}/mobilefacenet.onnx ${quelma_resources}/mobilefacenet.LICENSE
              ${quelma_resources}/sface.onnx ${quelma_resources}/onnxruntime.LICENSE
              ${quelma_resources}/onnxruntime.ThirdPartyNotices.txt
        DESTINATION lib/quelma OPTIONAL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quelma.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quelma.svg
        DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/quelma)

if(QUELMA_VERSION MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+)$")
  set(quelma_package_version ${CMAKE_MATCH_1})
else()
  set(quelma_package_version "${PROJECT_VERSION}+dev")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelma)
set(CPACK_PACKAGE_VERSION ${quelma_package_version})
set(CPACK_PACKAGE_VENDOR Quelma)
set(CPACK_PACKAGE_CONTACT "Quelma <hello@quelma.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "offline photo organizer that finds your people")
set(CPACK_PACKAGE_DESCRIPTION
    "Quelma catalogues the folders of photos and videos you add, without moving or changing them, \
finds faces and groups them into people, places photos on a map, and lets you browse by time, \
people, places, tags, folders and events. Nothing is uploaded.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${quelma_package_version})
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Helpers the program calls or the web view loads, none of them linked: opening files and the
# installer, videos the web view cannot play, and video playback in the page.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "xdg-utils, ffmpeg, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-libav")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)
