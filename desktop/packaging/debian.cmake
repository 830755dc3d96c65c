# The Linux program as a Debian package: the executable, a desktop entry
# and the icon, so that it appears in the menu once installed.
include(GNUInstallDirs)
install(TARGETS quaverly-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/quaverly-desktop.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/../page/icons/quaverly.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME quaverly-desktop.svg)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quaverly-desktop)
set(CPACK_PACKAGE_VENDOR Quaverly)
set(CPACK_PACKAGE_CONTACT "Quaverly <hello@quaverly.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Compare two recordings of songs on this computer")
set(CPACK_PACKAGE_DESCRIPTION
    "Quaverly says how much two recordings overlap: harmony, melody, sound, drum pattern and shared recorded audio. The audio is analysed on this computer.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
