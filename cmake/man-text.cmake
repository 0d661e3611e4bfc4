# cmake -DGROFF=PATH -DPAGE=NAME.1 -DTEXT=NAME.txt -P man-text.cmake: the man page PAGE
# as plain text for a system without man, UTF-8 with CR LF line ends (what Notepad
# shows), no bold, underline or colour, so no byte but CR and LF below a space. The same
# page gives the same text wherever and whenever it is built: the lines 78 columns wide
# as man has them on a terminal of 80, one page without breaks, no words hyphenated at
# the line ends (so that a message can be searched for), the date the one the page
# states, and nothing taken from the locale or groff's variables in the environment.
set(ENV{LC_ALL} C)
foreach(variable GROFF_SGR GROFF_NO_SGR GROFF_TMAC_PATH GROFF_FONT_PATH GROFF_TYPESETTER
    GROFF_ENCODING GROFF_BIN_PATH GROFF_COMMAND_PREFIX)
  unset(ENV{${variable}})
endforeach()
execute_process(COMMAND ${GROFF} -man -Tutf8 -Kutf-8 -rLL=78n -rcR=1 -rHY=0
    -P-c -P-b -P-u ${PAGE}
  OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "${GROFF} on ${PAGE}: status ${status}\n${errors}")
endif()
string(ASCII 1 2 3 4 5 6 7 8 9 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30
  31 127 controls)
if(text MATCHES "[${controls}]")
  message(FATAL_ERROR "${GROFF} left control bytes in the text of ${PAGE}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT} "${text}")
