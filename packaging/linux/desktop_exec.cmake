# From MERVANE_DESKTOP_EXEC (the program's path) makes the two values of the
# desktop entry: MERVANE_DESKTOP_TRYEXEC, a plain string value, and
# MERVANE_DESKTOP_EXEC, one quoted argument as freedesktop.org's desktop entry format
# asks, so a prefix with blanks or reserved characters still names the program.
# Runs at install time.
set(path "${MERVANE_DESKTOP_EXEC}")
# Inside the quotes: backslash, double quote, backquote and dollar are escaped.
string(REPLACE "\\" "\\\\" quoted "${path}")
foreach(special "\"" "`" "$")
  string(REPLACE "${special}" "\\${special}" quoted "${quoted}")
endforeach()
string(REPLACE "%" "%%" quoted "${quoted}")
# Both are string values too, whose escaping doubles every backslash once more.
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "\\" "\\\\" MERVANE_DESKTOP_TRYEXEC "${path}")
set(MERVANE_DESKTOP_EXEC "\"${quoted}\"")
