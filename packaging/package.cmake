# Installation beyond the program and its man page, and the Debian package built from it with
# `cpack -G DEB` in the build folder. Included only when this is the top-level project.

include(GNUInstallDirs)
set(updatemap_docdir ${CMAKE_INSTALL_DATADIR}/doc/updatemap)

# Debian wants the changelog compressed, without a time stamp, at the highest level.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
                   COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog
                           > ${PROJECT_BINARY_DIR}/changelog.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
                   COMMENT "Compressing the changelog")
add_custom_target(changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${updatemap_docdir})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/updatemap.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME updatemap)

# A stripped install (cpack strips) also drops the compiler's .comment notes, as Debian's own
# packaging does.
find_program(UPDATEMAP_OBJCOPY NAMES objcopy)
if(UPDATEMAP_OBJCOPY)
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND \"${UPDATEMAP_OBJCOPY}\" --remove-section=.comment
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/updatemap\"
                COMMAND_ERROR_IS_FATAL ANY)
        endif()")
endif()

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
limit the translation to parts of the map, with a picture of what changed.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
