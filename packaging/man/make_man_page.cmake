# Writes a manual page from a program's own --help and --version output (help2man) and the extra sections of an
# include file, so that the page says what the program says. Run with cmake -P and these variables:
#   HELP2MAN  the help2man program        PROGRAM  the built program
#   INCLUDE   the extra sections          OUTPUT   the page to write
#   REPLACE_FROM / REPLACE_TO   optional: a build-tree path in the help text and the installed path it stands for
foreach(var HELP2MAN PROGRAM INCLUDE OUTPUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "make_man_page: ${var} is not set")
    endif()
endforeach()

# The page's date is the source's, not the build's, so that a rebuild makes the same page.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
    set(epoch 1767225600) # 2026-01-01
endif()
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
# The program runs offscreen and in the C locale, whatever the build machine's session.
set(ENV{QT_QPA_PLATFORM} offscreen)
set(ENV{LC_ALL} C.UTF-8)

execute_process(
    COMMAND "${HELP2MAN}" --no-info --no-discard-stderr --section=1 "--include=${INCLUDE}" "--output=${OUTPUT}.tmp"
            "${PROGRAM}"
    RESULT_VARIABLE rc
    ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    file(REMOVE "${OUTPUT}.tmp")
    message(FATAL_ERROR "make_man_page: help2man ${PROGRAM} failed (${rc}): ${err}")
endif()
file(READ "${OUTPUT}.tmp" page)
file(REMOVE "${OUTPUT}.tmp")
if(DEFINED REPLACE_FROM AND NOT REPLACE_FROM STREQUAL "")
    # help2man writes every '-' of the help text as '\-'.
    string(REPLACE "-" "\\-" from "${REPLACE_FROM}")
    string(REPLACE "-" "\\-" to "${REPLACE_TO}")
    string(REPLACE "${from}" "${to}" page "${page}")
endif()
# The help text begins "usage: <synopsis>", a blank line and a one-line summary, then "options:". The synopsis
# becomes the page's SYNOPSIS, the summary opens its DESCRIPTION, and the options are a section of their own.
string(REGEX MATCH "\nusage: ([^\n]*)\n\\.PP\n([^\n]*)\n" head "${page}")
if(head STREQUAL "")
    message(FATAL_ERROR "make_man_page: no usage line and summary in the help of ${PROGRAM}")
endif()
set(synopsis "${CMAKE_MATCH_1}")
set(summary "${CMAKE_MATCH_2}")
string(REPLACE "${head}" "\n" page "${page}")
string(REGEX REPLACE "^([^ ]+)" "\\\\fB\\1\\\\fR" synopsis "${synopsis}")
string(REPLACE ".SH DESCRIPTION\n" ".SH SYNOPSIS\n${synopsis}\n.SH DESCRIPTION\n${summary}\n" page "${page}")
string(REPLACE ".SS \"options:\"\n" ".SH OPTIONS\n" page "${page}")
string(REPLACE ".PP\n.SH " ".SH " page "${page}")
# Examples keep their lines: each a command or the comment above one.
string(FIND "${page}" ".SH EXAMPLES\n" examples)
if(examples GREATER_EQUAL 0)
    string(SUBSTRING "${page}" 0 ${examples} before)
    string(SUBSTRING "${page}" ${examples} -1 rest)
    string(LENGTH ".SH EXAMPLES\n" heading)
    string(SUBSTRING "${rest}" ${heading} -1 rest)
    string(FIND "${rest}" "\n.SH " next)
    if(next LESS 0)
        set(body "${rest}")
        set(after "")
    else()
        math(EXPR next "${next} + 1")
        string(SUBSTRING "${rest}" 0 ${next} body)
        string(SUBSTRING "${rest}" ${next} -1 after)
    endif()
    string(REGEX REPLACE "^\\.IP\n" "" body "${body}")
    string(REPLACE "\n.IP\n" "\n.sp\n" body "${body}")
    set(page "${before}.SH EXAMPLES\n.nf\n${body}.fi\n${after}")
endif()
file(WRITE "${OUTPUT}" "${page}")
