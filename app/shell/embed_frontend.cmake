# Builds the page into OUT/dist and writes SOURCE, a C file holding every built file as the
# GResource "quelma_assets" under /quelma/dist/. Run as: cmake -D... -P embed_frontend.cmake
if(NOT EXISTS ${FRONTEND}/node_modules)
  message(FATAL_ERROR "frontend/node_modules is missing: run scripts/setup (npm ci in frontend)")
endif()
file(REMOVE_RECURSE ${OUT}/dist)
execute_process(
  COMMAND ${NPM} run build --silent -- --outDir ${OUT}/dist --emptyOutDir
  WORKING_DIRECTORY ${FRONTEND}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm run build failed (${status})")
endif()
if(MAP_FILES AND EXISTS ${MAP_FILES}/map)
  file(COPY ${MAP_FILES}/map DESTINATION ${OUT}/dist)
endif()
file(GLOB_RECURSE files RELATIVE ${OUT}/dist ${OUT}/dist/*)
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/quelma/dist\">\n")
foreach(f ${files})
  string(REPLACE "&" "&amp;" f_xml "${f}")
  string(REPLACE "<" "&lt;" f_xml "${f_xml}")
  string(APPEND xml "    <file>${f_xml}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUT}/quelma_assets.gresource.xml "${xml}")
get_filename_component(source_dir ${SOURCE} DIRECTORY)
file(MAKE_DIRECTORY ${source_dir})
execute_process(
  COMMAND ${COMPILER} --sourcedir=${OUT}/dist --generate-source --c-name=quelma_assets
          --manual-register --target=${SOURCE} ${OUT}/quelma_assets.gresource.xml
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed (${status})")
endif()
