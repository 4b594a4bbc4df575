# Documents the way Debian wants them in a package: the version filled in, compressed with
# gzip -9n (no name, no time stamp, so the package builds the same bytes twice).
#
# orvan_compressed_doc(<target> <source> <output-var>)
#   <source> relative to the current source directory; the .gz lands at the same relative
#   path in the binary directory, built by the target <target>; its path in <output-var>.
function(orvan_compressed_doc target source out_var)
  set(VERSION ${PROJECT_VERSION})
  set(plain ${CMAKE_CURRENT_BINARY_DIR}/${source})
  configure_file(${source} ${plain} @ONLY)
  add_custom_command(OUTPUT ${plain}.gz
                     COMMAND gzip -9nc ${plain} > ${plain}.gz
                     DEPENDS ${plain} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${plain}.gz)
  set(${out_var} ${plain}.gz PARENT_SCOPE)
endfunction()
