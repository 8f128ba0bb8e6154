# The Debian package, built by scripts/package with `cpack -G DEB` from a Release build configured
# with -DZV_DEV_BRIDGE_LOOKUP=OFF: zaderoviva_<version>_amd64.deb.
#
# Its dependencies are the shared libraries the binaries link (dpkg-shlibdeps) and what the
# programs load at run time: the toolkit's platform plugins and French translations, the
# GStreamer elements (videoconvert, appsink, playbin: base; v4l2src, pulsesink: good; shmsrc and
# shmsink: bad; H.264 decoding: libav), the sound theme of the screenshot sound, and
# libimobiledevice6 (the USB phones' names and lockdown handshake, through usbmuxd when it runs).

set(ZV_PACKAGE_MAINTAINER "ZaderoviVA maintainers <maintainers@zaderoviva.fr>"
  CACHE STRING "The Maintainer of the Debian package")
set(ZV_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/cmake/debian)

# The changelog's newest entry is the version being packaged.
file(STRINGS ${ZV_DEBIAN_DIR}/changelog ZV_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT ZV_CHANGELOG_TOP MATCHES "^zaderoviva \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog starts with \"${ZV_CHANGELOG_TOP}\": "
    "add an entry for version ${PROJECT_VERSION} on top")
endif()

# Debian's documentation files: the machine-readable copyright, and the changelog compressed
# (a native package: changelog.gz).
set(ZV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/zaderoviva)
set(ZV_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${ZV_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
  COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" sh ${ZV_GZIP} ${ZV_DEBIAN_DIR}/changelog ${ZV_CHANGELOG_GZ}
  DEPENDS ${ZV_DEBIAN_DIR}/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(zv_changelog ALL DEPENDS ${ZV_CHANGELOG_GZ})
install(FILES ${ZV_DEBIAN_DIR}/copyright ${ZV_CHANGELOG_GZ} DESTINATION ${ZV_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zaderoviva)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZaderoviVA")
set(CPACK_PACKAGE_CONTACT "${ZV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "shows and drives the screen of an iPhone connected by USB")
# Lines of at most 80 characters: CPack keeps them as they are.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "ZaderoviVA shows the live screen of an iPhone connected by USB in one window,\n"
  "takes PNG screenshots of it, and drives the phone with the computer's mouse\n"
  "and keyboard. Its interface is in French.\n"
  "\n"
  "A virtual iPhone, zaderoviva-virtual-iphone, lets anyone try the application\n"
  "without a phone.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY zaderoviva)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS
  qt6-qpa-plugins
  qt6-translations-l10n
  gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly
  gstreamer1.0-libav
  libimobiledevice6
  sound-theme-freedesktop)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${ZV_DEBIAN_DIR}/postinst;${ZV_DEBIAN_DIR}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
