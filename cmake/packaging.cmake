# Install rules and the Debian package.
#
#   <prefix>/lib/cms-output-plugins/plugins/   pomerin, manitou, tavisk (point the converter here)
#   <prefix>/bin/                              movara, ketlin, converter-sim, receiver-sim
#   <prefix>/share/doc/cms-output-plugins/     README, CHANGELOG, copyright
#   <prefix>/share/doc/cms-output-plugins/docs/ settings reference, deployment notes, architecture
#                                              map, Windows notes, examples (laid out as in the
#                                              source tree, so that the README's links resolve)
#
# The programs link the project's own libraries statically and the system's
# dynamically, so the installed tree runs from wherever it lands.
include(GNUInstallDirs)

set(PACKAGE_NAME cms-output-plugins)
set(PLUGIN_INSTALL_DIR lib/${PACKAGE_NAME}/plugins)
set(DOC_INSTALL_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PACKAGE_NAME})

install(TARGETS pomerin manitou tavisk RUNTIME DESTINATION ${PLUGIN_INSTALL_DIR})
install(TARGETS movara ketlin converter-sim receiver-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md CHANGELOG.md DESTINATION ${DOC_INSTALL_DIR})
install(FILES COPYRIGHT DESTINATION ${DOC_INSTALL_DIR} RENAME copyright)
install(FILES docs/SETTINGS.md docs/DEPLOYMENT.md docs/ARCHITECTURE.md docs/WINDOWS.md
        DESTINATION ${DOC_INSTALL_DIR}/docs)
install(DIRECTORY docs/examples/ DESTINATION ${DOC_INSTALL_DIR}/docs/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "CMS output plugins team <cms-output-plugins@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "alarm output plugins for a converter service, and their tools")
set(CPACK_PACKAGE_DESCRIPTION
  "Three output plugins that a converter service starts to forward alarm events
to monitoring-station receivers (SIA DC-09, Manitou XML, Sur-Gard lines over
TCP or serial), the settings export tool movara, the certificate chain maker
ketlin, and the commissioning tools converter-sim and receiver-sim.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The binaries are stripped; their debug symbols go into a separate -dbgsym
# package (the debuginfo step strips, so CPACK_STRIP_FILES stays off).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
include(CPack)
