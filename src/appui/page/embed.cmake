# Assembles the page from its three parts and writes it both as a document
# (for the browser tests) and as a C++ source that returns it.
# Arguments: -DDIR=<page folder> -DHTML_OUT=<file> -DCPP_OUT=<file>
file(READ "${DIR}/page.html" page)
file(READ "${DIR}/page.css" css)
file(READ "${DIR}/page.js" js)

function(replace_first text marker value out)
  string(FIND "${text}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "page.html has no ${marker}")
  endif()
  string(LENGTH "${marker}" n)
  string(SUBSTRING "${text}" 0 ${at} head)
  math(EXPR rest "${at} + ${n}")
  string(SUBSTRING "${text}" ${rest} -1 tail)
  set(${out} "${head}${value}${tail}" PARENT_SCOPE)
endfunction()

replace_first("${page}" "/*CSS*/" "${css}" page)
replace_first("${page}" "/*JS*/" "${js}" page)

string(FIND "${page}" ")yvopage\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the page contains the raw string delimiter")
endif()

file(WRITE "${HTML_OUT}" "${page}")
file(WRITE "${CPP_OUT}" "// Generated from src/appui/page/ by embed.cmake.
#include \"appui/internal/page.h\"

namespace yvo::appui {

std::string Page() {
  static const char kPage[] = R\"yvopage(${page})yvopage\";
  return kPage;
}

}  // namespace yvo::appui
")
