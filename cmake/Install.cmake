# `cmake --install <build> --prefix <folder>` lays out a deployment folder:
#
#   <folder>/liblarkway_client.ini        example configuration (kept when present)
#   <folder>/database.ini                 example database settings (kept when present)
#   <folder>/bin/liblarkway_raveder.so|.dll
#   <folder>/bin/liblarkway_fallback.ini  fallback passwords, beside the library
#   <folder>/bin/larkway-host, larkway-sink
#   <folder>/bin/example_pack_plugin.so|.dll
#   <folder>/examples/                    the examples, untouched copies
#   <folder>/include/larkway/             headers for hosts and plug-ins
#
# The same layout serves both systems: the library reads its configuration
# from the folder above its own, and larkway-host loads the library from its
# own folder.
install(TARGETS liblarkway_raveder example_pack_plugin
        RUNTIME DESTINATION bin LIBRARY DESTINATION bin ARCHIVE DESTINATION lib)
install(TARGETS larkway-host larkway-sink RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/dist/liblarkway_fallback.ini DESTINATION bin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/larkway DESTINATION include)
install(FILES
          ${PROJECT_SOURCE_DIR}/examples/liblarkway_client.ini
          ${PROJECT_SOURCE_DIR}/examples/database.ini
          ${PROJECT_SOURCE_DIR}/examples/replay.jsonl
        DESTINATION examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/pack_plugin/example_pack_plugin.c DESTINATION examples/pack_plugin)

# The example configuration becomes the deployment's own only where there is
# none yet: installing again never overwrites a configuration in use.
foreach(name liblarkway_client.ini database.ini)
  install(CODE "
    set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${name}\")
    if(EXISTS \"\${target}\")
      message(STATUS \"Kept: \${target}\")
    else()
      file(INSTALL \"${PROJECT_SOURCE_DIR}/examples/${name}\" DESTINATION \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    endif()")
endforeach()
