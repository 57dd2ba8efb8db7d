# Writes the operator's guide of the package: the parts of the README for the person at the operating desk (the
# introduction, connecting, the deck, daily use, themes, troubleshooting and the log), without what is about the
# source tree (the demo, building and testing). Run with cmake -P and these variables:
#   README  the README.md of the source tree        OUTPUT  the guide to write
foreach(var README OUTPUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "make_operator_guide: ${var} is not set")
    endif()
endforeach()
file(READ "${README}" text)
string(FIND "${text}" "\n## Connect to your switch\n" operator_start)
string(FIND "${text}" "\n## The demo\n" operator_end)
string(FIND "${text}" "\n## Install\n" install_start)
if(operator_start LESS 0 OR operator_end LESS operator_start OR install_start LESS 0)
    message(FATAL_ERROR "make_operator_guide: ${README} lacks the sections the guide is cut from")
endif()
# The title and the introduction; the screenshot and the source-tree commands stay behind.
string(SUBSTRING "${text}" 0 ${install_start} intro)
string(REGEX REPLACE "\n!\\[[^\n]*\n" "\n" intro "${intro}")
string(FIND "${intro}" "\nTo try it without a switch" try_at)
if(try_at GREATER 0)
    string(SUBSTRING "${intro}" 0 ${try_at} intro)
endif()
math(EXPR length "${operator_end} - ${operator_start}")
string(SUBSTRING "${text}" ${operator_start} ${length} body)
file(WRITE "${OUTPUT}.tmp"
     "${intro}\nThis is the operator's part of the README; `man keyvane` has the keys, gestures and troubleshooting in "
     "short.\n${body}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
