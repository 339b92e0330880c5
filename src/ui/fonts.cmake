# The Material Icons font (Debian's fonts-material-design-icons-iconfont) copied into the module's
# resources at build time, at qrc:/qt/qml/OrisonaDesk/Ui/fonts/MaterialIcons-Regular.ttf.
find_file(ORISONA_ICON_FONT MaterialIcons-Regular.ttf
  PATHS /usr/share/fonts/truetype/material-design-icons-iconfont
  NO_DEFAULT_PATH)
if(NOT ORISONA_ICON_FONT)
  message(FATAL_ERROR "MaterialIcons-Regular.ttf not found: install fonts-material-design-icons-iconfont (scripts/deps.sh)")
endif()
set_source_files_properties(${ORISONA_ICON_FONT} PROPERTIES QT_RESOURCE_ALIAS fonts/MaterialIcons-Regular.ttf)
qt_add_resources(orisona_ui orisona_ui_fonts PREFIX /qt/qml/OrisonaDesk/Ui FILES ${ORISONA_ICON_FONT})
