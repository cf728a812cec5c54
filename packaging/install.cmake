# Installation beyond the program and its man page: the documents Debian wants and the bash
# completion.

include(GNUInstallDirs)
set(updatemap_docdir ${CMAKE_INSTALL_DATADIR}/doc/updatemap)

# Debian wants the changelog compressed, without a time stamp, at the highest level.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
                   COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog
                           > ${PROJECT_BINARY_DIR}/changelog.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
                   COMMENT "Compressing the changelog")
add_custom_target(updatemap_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${updatemap_docdir})
# The README (whose "Reporting problems" the help and the man page point to) and the format of
# the report, which both name. The licence is in the copyright file, as Debian wants it.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/report.md
        DESTINATION ${updatemap_docdir})

# Removes what the last install put where, as its manifest lists, then the documents' folder
# when that is left empty.
add_custom_target(updatemap_uninstall
                  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
                          -P ${PROJECT_SOURCE_DIR}/packaging/uninstall.cmake
                  COMMENT "Removing the installed files"
                  VERBATIM)
# The usual name, where it is free: a project that includes this one may have its own.
if(NOT TARGET uninstall)
    add_custom_target(uninstall DEPENDS updatemap_uninstall)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/updatemap.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME updatemap)

# A stripped install (cpack strips) also drops the compiler's .comment notes, as Debian's own
# packaging does.
if(CMAKE_OBJCOPY)
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/updatemap\"
                COMMAND_ERROR_IS_FATAL ANY)
        endif()")
endif()
