# Renders the operator's guide from Markdown into a whole HTML page that a
# browser opens from the documentation folder: cmark-gfm gives the body (with
# the tables), this wraps it with the encoding, a title and a little style.
# The pictures stay relative links (images/...), installed beside the page.
#   cmake -DCMARK_GFM=... -DGUIDE=guide.md -DPAGE=guide.html -P guide-page.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var CMARK_GFM GUIDE PAGE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "guide-page.cmake needs -D${var}=")
  endif()
endforeach()

execute_process(COMMAND ${CMARK_GFM} --to html -e table ${GUIDE}
  OUTPUT_VARIABLE body RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR body STREQUAL "")
  message(FATAL_ERROR "cmark-gfm could not render ${GUIDE}: ${status} ${errors}")
endif()

# The page is titled with the guide's first heading.
file(STRINGS ${GUIDE} headings REGEX "^# " ENCODING UTF-8)
if(NOT headings)
  message(FATAL_ERROR "${GUIDE} has no first-level heading to title the page with")
endif()
list(GET headings 0 title)
string(REGEX REPLACE "^# +" "" title "${title}")
string(REGEX REPLACE " +#* *$" "" title "${title}")
string(REPLACE "&" "&amp;" title "${title}")
string(REPLACE "<" "&lt;" title "${title}")
string(REPLACE ">" "&gt;" title "${title}")

# cmark-gfm gives headings no anchors; the guide's contents link to them by
# the names GitHub gives: the text in lower case, without punctuation, spaces
# as hyphens, and -1, -2, ... after a name already taken.
set(upper "А;Б;В;Г;Д;Е;Ё;Ж;З;И;Й;К;Л;М;Н;О;П;Р;С;Т;У;Ф;Х;Ц;Ч;Ш;Щ;Ъ;Ы;Ь;Э;Ю;Я")
set(lower "а;б;в;г;д;е;ё;ж;з;и;й;к;л;м;н;о;п;р;с;т;у;ф;х;ц;ч;ш;щ;ъ;ы;ь;э;ю;я")
function(anchor_name text out)
  string(REGEX REPLACE "<[^>]*>" "" text "${text}")
  foreach(entity "&amp;" "&lt;" "&gt;" "&quot;" "&#39;")
    string(REPLACE "${entity}" "" text "${text}")
  endforeach()
  string(TOLOWER "${text}" text)
  foreach(i RANGE 32)
    list(GET upper ${i} from)
    list(GET lower ${i} to)
    string(REPLACE "${from}" "${to}" text "${text}")
  endforeach()
  string(REGEX REPLACE "[]!\"#$%&'()*+,./:;<=>?@[\\^`{|}~]" "" text "${text}")
  foreach(mark "«" "»" "—" "–" "…" "№" "“" "”" "„")
    string(REPLACE "${mark}" "" text "${text}")
  endforeach()
  string(REPLACE " " "-" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(rest "${body}")
set(body "")
set(taken "")
while(TRUE)
  string(REGEX MATCH "<h([1-6])>([^\n]*)</h[1-6]>" heading "${rest}")
  if(heading STREQUAL "")
    break()
  endif()
  set(level ${CMAKE_MATCH_1})
  set(inner "${CMAKE_MATCH_2}")
  string(FIND "${rest}" "${heading}" at)
  string(LENGTH "${heading}" length)
  string(SUBSTRING "${rest}" 0 ${at} before)
  math(EXPR after "${at} + ${length}")
  string(SUBSTRING "${rest}" ${after} -1 rest)
  anchor_name("${inner}" id)
  set(unique "${id}")
  set(n 0)
  while(unique IN_LIST taken)
    math(EXPR n "${n} + 1")
    set(unique "${id}-${n}")
  endwhile()
  list(APPEND taken "${unique}")
  string(APPEND body "${before}<h${level} id=\"${unique}\">${inner}</h${level}>")
endwhile()
string(APPEND body "${rest}")

file(WRITE ${PAGE}.tmp "<!DOCTYPE html>
<html lang=\"ru\">
<head>
<meta charset=\"utf-8\">
<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">
<title>${title}</title>
<style>
body { max-width: 60em; margin: 0 auto; padding: 1em 2em; font-family: sans-serif; line-height: 1.45; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { border: 1px solid #999; padding: 0.3em 0.6em; text-align: left; vertical-align: top; }
th { background: #eee; }
img { max-width: 100%; height: auto; border: 1px solid #ccc; }
code, pre { background: #f4f4f4; }
pre { padding: 0.5em; overflow-x: auto; }
</style>
</head>
<body>
${body}</body>
</html>
")
file(RENAME ${PAGE}.tmp ${PAGE})
