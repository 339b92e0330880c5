# Install layout and the Debian package of the app (Linux). `cmake --install` lays out a normal
# FHS install; `cpack` (or the `package` target) builds orisona-desk_<version>_<arch>.deb.
#
# Dependencies are computed, not listed: dpkg-shlibdeps reads the binary's libraries, and
# packaging/linux/deb-runtime-deps.cmake adds the packages of what Qt loads at run time (the QML
# modules the views import, found by qmlimportscanner, and the platform plugins), found by dpkg -S.
include(GNUInstallDirs)

set(ORISONA_APP_ID app.orisonadesk.OrisonaDesk)
set(ORISONA_BINARY_NAME orisona-desk)
set(ORISONA_PACKAGE_NAME orisona-desk)
set(pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_out ${PROJECT_BINARY_DIR}/packaging)

install(TARGETS orisona-desk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file(${pkg_src}/linux/${ORISONA_APP_ID}.desktop.in ${pkg_out}/${ORISONA_APP_ID}.desktop @ONLY)
configure_file(${pkg_src}/linux/${ORISONA_APP_ID}.metainfo.xml.in ${pkg_out}/${ORISONA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${pkg_out}/${ORISONA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${pkg_out}/${ORISONA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Icons: the scalable SVG and PNGs at the usual hicolor sizes, rendered at build time.
set(icon_svg ${pkg_src}/icons/${ORISONA_APP_ID}.svg)
install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
find_program(ORISONA_RSVG_CONVERT rsvg-convert)
if(NOT ORISONA_RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert (Debian package librsvg2-bin) is needed to render the app's icons")
endif()
set(icon_pngs)
foreach(size 16 22 24 32 48 64 128 256 512)
  set(png ${pkg_out}/icons/${size}x${size}/${ORISONA_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_out}/icons/${size}x${size}
    COMMAND ${ORISONA_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${icon_svg}
    DEPENDS ${icon_svg} VERBATIM)
  list(APPEND icon_pngs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# The tray glyph as a symbolic status icon, for StatusNotifierItem hosts that draw it in their
# panel's text colour (the app names it; see src/app/trayicon.h). Made from the tray's own SVG:
# GTK and GNOME Shell recolour a -symbolic SVG's fills, Plasma its ColorScheme-Text class; other
# renderers draw the neutral grey of symbolic icons, readable on dark and light panels.
set(tray_svg_src ${PROJECT_SOURCE_DIR}/src/app/icons/tray-book.svg)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tray_svg_src})
file(READ ${tray_svg_src} tray_svg)
string(REPLACE "fill=\"#000000\"" "class=\"ColorScheme-Text\" fill=\"currentColor\"" tray_svg "${tray_svg}")
string(REGEX REPLACE "(<svg[^>]*>)" "\\1\n  <style id=\"current-color-scheme\">.ColorScheme-Text { color: #bebebe; }</style>"
  tray_svg "${tray_svg}")
if(NOT tray_svg MATCHES "ColorScheme-Text\" fill=")
  message(FATAL_ERROR "${tray_svg_src}: no fill=\"#000000\" to make the symbolic tray icon from")
endif()
file(WRITE ${pkg_out}/icons/${ORISONA_APP_ID}-tray-symbolic.svg "${tray_svg}")
install(FILES ${pkg_out}/icons/${ORISONA_APP_ID}-tray-symbolic.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/status)

# Debian's documentation files: the copyright and a compressed changelog (gzip -9n: reproducible).
configure_file(${pkg_src}/debian/changelog.in ${pkg_out}/changelog @ONLY)
add_custom_command(OUTPUT ${pkg_out}/changelog.gz
  COMMAND gzip -9nfk ${pkg_out}/changelog
  DEPENDS ${pkg_out}/changelog VERBATIM)
add_custom_target(orisona-package-files ALL DEPENDS ${icon_pngs} ${pkg_out}/changelog.gz)
configure_file(${pkg_src}/linux/orisona-desk.1.in ${pkg_out}/orisona-desk.1 @ONLY)
add_custom_command(OUTPUT ${pkg_out}/orisona-desk.1.gz
  COMMAND gzip -9nfk ${pkg_out}/orisona-desk.1
  DEPENDS ${pkg_out}/orisona-desk.1 VERBATIM)
add_custom_target(orisona-manual ALL DEPENDS ${pkg_out}/orisona-desk.1.gz)
install(FILES ${pkg_out}/orisona-desk.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${pkg_src}/debian/copyright ${pkg_out}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ORISONA_PACKAGE_NAME})

# The package.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE ORISONA_DEB_ARCH
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ORISONA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "OrisonaDesk")
set(CPACK_PACKAGE_CONTACT "OrisonaDesk developers <support@orisonadesk.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "private companion for Bible study and prayer")
set(CPACK_PACKAGE_DESCRIPTION
  "OrisonaDesk lives in the system tray: a click on its icon or Control-Alt-B\n\
opens a popover where an assistant answers questions in a pastoral,\n\
scripture-grounded voice, from a language model running entirely on this\n\
computer. Verse references are shown as verified King James cards. It keeps\n\
a history, a gratitude and prayer journal and a profile.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ORISONA_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${ORISONA_UPDATE_HOST}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Where this Qt keeps its QML modules, plugins and tools, as its qtpaths reports them.
get_target_property(qmake_location Qt6::qmake IMPORTED_LOCATION)
get_filename_component(qt_bin_dir "${qmake_location}" DIRECTORY)
find_program(ORISONA_QTPATHS NAMES qtpaths6 qtpaths HINTS ${qt_bin_dir} REQUIRED)
foreach(query QML PLUGINS LIBEXECS)
  execute_process(COMMAND ${ORISONA_QTPATHS} --query QT_INSTALL_${query}
    OUTPUT_VARIABLE qt_${query} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(ORISONA_QT_QML_DIR ${qt_QML})
set(ORISONA_QT_PLUGIN_DIR ${qt_PLUGINS})
find_program(ORISONA_QMLIMPORTSCANNER qmlimportscanner HINTS ${qt_LIBEXECS} REQUIRED)
# Read by cpack at packaging time: adds the run-time loaded Qt modules to Depends.
set(ORISONA_QML_SOURCE_DIR ${PROJECT_SOURCE_DIR}/src/ui)
configure_file(${pkg_src}/linux/deb-runtime-deps.cmake.in ${pkg_out}/deb-runtime-deps.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${pkg_out}/deb-runtime-deps.cmake)
include(CPack)
