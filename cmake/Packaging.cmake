# Installs the service files beside the binary and describes the Debian package:
#   cmake --install build --prefix /usr      the binary, the systemd units, the environment
#                                            file, the alert rules and the examples
#   cpack --config build/CPackConfig.cmake   build/plyth-watcher_<version>_<arch>.deb
# The package's postinst creates the plyth-watcher account; /etc/default/plyth-watcher is a
# conffile, so an upgrade keeps the operator's edits and offers the new lines beside them.
set(_pkg "${PROJECT_SOURCE_DIR}/packaging")
install(FILES "${_pkg}/systemd/plyth-watcher.service" "${_pkg}/systemd/plyth-watcher@.service"
        DESTINATION lib/systemd/system)
install(FILES "${_pkg}/plyth-watcher.env" DESTINATION share/plyth-watcher)
# Always /etc/default, whatever the prefix: the path the units name. An existing file is the
# operator's and stays (the package's copy lands in an empty staging tree).
install(CODE "
  if(EXISTS \"\$ENV{DESTDIR}/etc/default/plyth-watcher\")
    message(STATUS \"Kept: \$ENV{DESTDIR}/etc/default/plyth-watcher\")
  else()
    file(INSTALL DESTINATION /etc/default TYPE FILE RENAME plyth-watcher
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ FILES \"${_pkg}/plyth-watcher.env\")
  endif()")
install(FILES "${_pkg}/kubernetes/deployment.yaml" DESTINATION share/plyth-watcher/kubernetes)
install(DIRECTORY "${_pkg}/prometheus/" DESTINATION share/plyth-watcher/prometheus
        FILES_MATCHING PATTERN "*.yml")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plyth-watcher)
# The project version, which -version and the build-info metric also show.
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "plyth-watcher developers")
set(CPACK_PACKAGE_CONTACT "plyth-watcher developers <plyth-watcher@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Bridge watcher: attests source-chain deposits and relays them to an EVM chain")
set(CPACK_PACKAGE_DESCRIPTION
    "Watches OP_NET, Solana or TON for bridge deposits, signs attestations of them and relays \
them as mintDeposit transactions to the Vorn C-Chain; attests the locked total on a slow timer.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time library packages come from dpkg-shlibdeps; the maintainer scripts need these.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
# The default destination endpoint and the key-management service are HTTPS.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${_pkg}/debian/postinst;${_pkg}/debian/prerm;${_pkg}/debian/postrm;${_pkg}/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
