# What `cmake --install` puts where, the manual pages it installs, and the
# Debian package that CPack builds from the same rules (scripts/package.sh).
include(GNUInstallDirs)

# --- manual pages: docs/<page>.1.md, with the tables of docs/reference.md
# spliced in (tools/mkman.py), through go-md2man, compressed as Debian wants.
# python3 and go-md2man write the manual pages.
find_package(Python3 QUIET COMPONENTS Interpreter)
require_found(Python3_Interpreter_FOUND "python3" python3)
find_program(GO_MD2MAN go-md2man)
require_found(GO_MD2MAN "go-md2man" go-md2man)
set(MAN_DIR ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${MAN_DIR})
set(MAN_PAGES)
foreach(page tideload tideload-plot)
  set(source ${CMAKE_SOURCE_DIR}/docs/${page}.1.md)
  set(roff ${MAN_DIR}/${page}.1)
  add_custom_command(
    OUTPUT ${roff} ${roff}.gz
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkman.py ${source} ${CMAKE_SOURCE_DIR}/docs/reference.md
            ${CMAKE_SOURCE_DIR}/packaging/changelog ${PROJECT_VERSION} ${roff}.md
    COMMAND ${GO_MD2MAN} -in ${roff}.md -out ${roff}
    COMMAND gzip -9nkf ${roff}
    DEPENDS ${source} ${CMAKE_SOURCE_DIR}/docs/reference.md ${CMAKE_SOURCE_DIR}/packaging/changelog
            ${CMAKE_SOURCE_DIR}/tools/mkman.py
    COMMENT "Writing the manual page ${page}(1)"
    VERBATIM)
  list(APPEND MAN_PAGES ${roff}.gz)
endforeach()

# The changelog goes into the package compressed, without a time stamp in
# the gzip header so that the same sources give the same package.
set(CHANGELOG_GZ ${MAN_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/changelog ${MAN_DIR}/changelog
  COMMAND gzip -9nf ${MAN_DIR}/changelog
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(manpages ALL DEPENDS ${MAN_PAGES} ${CHANGELOG_GZ})

# --- install rules
install(TARGETS tideload RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/tideload-plot DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright ${CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs ${CMAKE_SOURCE_DIR}/examples ${CMAKE_SOURCE_DIR}/deploy
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tideload.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tideload)

# --- the Debian package
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tideload)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tideload maintainers <maintainers@users.noreply.c-seed-3dff0632.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "scripted workload driver for MySQL and MariaDB servers")
set(CPACK_PACKAGE_DESCRIPTION
    "tideload runs the workload a test-case script describes against a MySQL or
MariaDB server: typed variables with ranges, lists, sequences or rows of a
value file, statements run once per connection, and the statements of the
loop with sampling percentages, pauses and worker groups. Every worker has
its own thread and connection; every statement is timed in microseconds.
It writes interval reports, per-worker and process-wide summaries, a
progress line and the results in JSON with mergeable latency histograms,
which tideload-plot draws, and serves its figures to Prometheus.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tideload_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from the shared libraries the binary links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# For tideload-plot; tideload itself needs neither.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-matplotlib")
# The binary is stripped, and so are the sections that only name the
# compiler. Its symbols stay in the build tree's binary, which has the same
# build id. (CPack's -dbgsym package, CPACK_DEBIAN_DEBUGINFO_PACKAGE, lists
# its files in md5sums with the paths of the build machine.)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/strip-notes.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
