#!/bin/sh
# Runs a Windows program of the cross build here under Wine (the CMAKE_CROSSCOMPILING_EMULATOR of
# cmake/toolchain-mingw.cmake; ctest calls it for every test):
#
#   toolchain-mingw-run.sh WINDOWS_PREFIX WINEPREFIX PROGRAM.exe [ARGUMENTS...]
#
# The DLLs come from the Windows prefix of scripts/bootstrap-windows (Qt, hidapi) and from the MinGW runtime; the
# Wine prefix is made on first use (wineboot, about 20 s) and shared by every test of the build. Wine's own noise
# is silenced; the program's output and exit status are its own.
set -eu
prefix=$1
export WINEPREFIX=$2
shift 2
export WINEDEBUG=${WINEDEBUG:--all}
# Wine's debugger is off: a crash anywhere, also of a thread as it ends, ends the program with a failure, so that
# the test fails rather than passes with a crash reported on its output. WINEDLLOVERRIDES='mscoree,mshtml=' in the
# environment turns it on again for a look at a crash.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}
# With an X display (the window tests': see tests/CMakeLists.txt), windows are Wine's own, not a window manager's:
# the display has none, and a managed window's every show and hide waits 2 s for one to answer. And a crash is
# reported on the output, as without a display, not in a box that waits for a click that never comes.
settings='"ShowCrashDialog"=dword:00000000'
if [ ! -f "$WINEPREFIX/system.reg" ] || ! grep -q "$settings" "$WINEPREFIX/user.reg" 2>/dev/null; then
    mkdir -p "$WINEPREFIX"
    (
        flock 9
        [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 || true
        if ! grep -q "$settings" "$WINEPREFIX/user.reg" 2>/dev/null; then
            wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true
            wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
        fi
        wineserver -w 2>/dev/null || true
    ) 9>"$WINEPREFIX.lock"
fi
# The prefix's wineserver is started here, detached from this program's output: a server started by the first
# wine of a ctest run would inherit that test's output and keep ctest waiting for it until the server ends.
wineserver -p10 </dev/null >/dev/null 2>&1 || true
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
WINEPATH="$(winpath "$prefix/bin");$(winpath /usr/lib/gcc/x86_64-w64-mingw32/12-posix);$(winpath /usr/x86_64-w64-mingw32/lib)"
export WINEPATH
# Wine hands no QT_ variable of the environment to a Windows program; it hands WINEQT_X on as QT_X.
export WINEQT_PLUGIN_PATH="$(winpath "$prefix/plugins")"
[ -z "${QT_QPA_PLATFORM:-}" ] || export WINEQT_QPA_PLATFORM="$QT_QPA_PLATFORM"
exec wine "$@"
