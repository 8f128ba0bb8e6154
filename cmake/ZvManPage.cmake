# zv_install_man_page(<page.N>): installs a roff manual page of the current source folder into
# share/man/manN, with @PROJECT_VERSION@ and @ZV_RELEASE_DATE@ filled in, compressed as Debian
# wants it (gzip -9n: the same bytes from every build).
find_program(ZV_GZIP gzip REQUIRED)
function(zv_install_man_page page)
  string(REGEX MATCH "[1-9]$" section "${page}")
  if(NOT section)
    message(FATAL_ERROR "zv_install_man_page: ${page} has no section")
  endif()
  get_filename_component(name ${page} NAME)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/man/${name})
  configure_file(${page} ${source} @ONLY)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" sh ${ZV_GZIP} ${source} ${compressed}
    DEPENDS ${source}
    COMMENT "Compressing the manual page ${name}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "zv_man_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
