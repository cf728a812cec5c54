# The Debian package, built from the installation with `cpack -G DEB` in the build folder.
# Included only when this is the top-level project.

set(CPACK_PACKAGE_NAME updatemap)
set(CPACK_PACKAGE_VENDOR "updatemap maintainers")
set(CPACK_PACKAGE_CONTACT "${UPDATEMAP_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${UPDATEMAP_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "translate terrain ids, art ids and hues in world map files")
# Extended description lines stay within 80 columns; CPack indents them.
set(CPACK_PACKAGE_DESCRIPTION "updatemap rewrites the data files of a world map: the terrain map file and
the statics index and data files. A text configuration maps 16-bit
terrain ids, art ids and hues to new values, one id or a range per line.

The outputs are written whole and published atomically and durably; a dry
run reports what would change, backups make a run reversible, and regions
limit the translation to parts of the map, with a picture of what changed.

The project has no public tracker: the section Reporting problems of
/usr/share/doc/updatemap/README.md says what to include in a report.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The completion file is read only by the bash-completion framework.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
