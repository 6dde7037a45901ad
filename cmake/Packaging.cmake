# The Debian package (scripts/package builds it from the production profile): the binary, the
# .desktop file that declares the dodarregist:// handler, its icon and the AppStream metainfo.
# Library dependencies come from dpkg-shlibdeps.
set(DODAR_PACKAGE_MAINTAINER "DodarRegist maintainers <dodar-regist@dodar.example>" CACHE STRING
  "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dodar-regist)
set(CPACK_PACKAGE_VENDOR "Dodar health cohort study")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Sign in and register with the Individual Number Card")
set(CPACK_PACKAGE_DESCRIPTION
  "Participants of the Dodar health cohort study prove who they are with the Japanese Individual\n\
Number Card in a PC/SC card reader: to sign in to the study's web portal, to register for its web\n\
services, or to link a family member's cohort number. The portal opens this application through\n\
dodarregist:// links.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DODAR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the libraries: the system CA store the production profile verifies servers against, and
# the desktop database, whose trigger registers the URL scheme when the .desktop file arrives and
# unregisters it when it goes.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, desktop-file-utils")
# The card daemon, the browser opener and a Japanese font: a participant's desktop has them; a
# bare machine gets them with the package.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pcscd, xdg-utils, fonts-noto-cjk | fonts-ipafont-gothic")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
