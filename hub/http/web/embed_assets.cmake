# Writes OUTPUT, a C++ file that defines FindWebAsset() over the files named
# in FILES (comma-separated, relative to SOURCE_DIR), each one a byte array.
# Run as: cmake -DOUTPUT=... -DSOURCE_DIR=... -DFILES=a,b -P embed_assets.cmake

string(REPLACE "," ";" files "${FILES}")

function(content_type name result)
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.webmanifest$")
    set(type "application/manifest+json")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  elseif(name MATCHES "\\.png$")
    set(type "image/png")
  else()
    message(FATAL_ERROR "no content type for ${name}")
  endif()
  set(${result} "${type}" PARENT_SCOPE)
endfunction()

set(arrays "")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  if(size EQUAL 0)
    message(FATAL_ERROR "${name} is empty")
  endif()
  # Sixteen bytes a line: '\x3c','\x21',... (char literals, so that the
  # table is a constant and needs no start-up code).
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REPEAT "'....'," 16 line)  # CMake's regex has no {16}
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  content_type("${name}" type)
  string(APPEND arrays
         "// ${name}\nconstexpr char kFile${index}[${size}] = {\n    ${bytes}\n};\n\n")
  string(APPEND table
         "    {\"/${name}\", \"${type}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}" "// Generated from hub/http/web/ by embed_assets.cmake; do not edit.
#include \"http/web_assets.h\"

namespace {

${arrays}constexpr WebAsset kAssets[] = {
${table}};

}  // namespace

const WebAsset* FindWebAsset(std::string_view path) {
  if (path == \"/\") path = \"/index.html\";
  for (const WebAsset& asset : kAssets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}
")
