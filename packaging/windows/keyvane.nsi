; The Keyvane installer for Windows, made with makensis by scripts/cross-windows --package:
;   makensis -DVERSION=1.0.1 -DSOURCE_DIR=<the deployed folder> -DOUTFILE=<installer.exe> keyvane.nsi
; A per-user installation: no administrator rights, the program goes to %LOCALAPPDATA%\Programs\Keyvane, a
; Start-menu entry and an uninstaller (also listed under Apps of the current user) come with it. The settings in
; %USERPROFILE%\.keyvane are the user's and stay when the program is removed. /S installs and uninstalls silently.
; A 64-bit installer, like the program it installs (it runs where the program can run).
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef SOURCE_DIR
  !error "SOURCE_DIR is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "keyvane-${VERSION}-windows-x64-setup.exe"
!endif

!include "x64.nsh"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Keyvane"

Name "Keyvane ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Keyvane"
InstallDirRegKey HKCU "Software\Keyvane" "InstallDir"
Icon "${SOURCE_DIR}\resources\icons\windows\app_icon.ico"
UninstallIcon "${SOURCE_DIR}\resources\icons\windows\app_icon.ico"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Keyvane"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Keyvane installer"
VIAddVersionKey "CompanyName" "TELQUA"
VIAddVersionKey "LegalCopyright" "Copyright (c) 2026 The Keyvane developers. MIT License."

!include "MUI2.nsh"
!define MUI_ICON "${SOURCE_DIR}\resources\icons\windows\app_icon.ico"
!define MUI_UNICON "${SOURCE_DIR}\resources\icons\windows\app_icon.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\keyvane.exe"
!insertmacro MUI_PAGE_LICENSE "${SOURCE_DIR}\LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Keyvane" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File /r "${SOURCE_DIR}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\Keyvane"
  CreateShortcut "$SMPROGRAMS\Keyvane\Keyvane.lnk" "$INSTDIR\keyvane.exe" "" "$INSTDIR\keyvane.exe" 0
  CreateShortcut "$SMPROGRAMS\Keyvane\Uninstall Keyvane.lnk" "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "Software\Keyvane" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Keyvane"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "TELQUA"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\keyvane.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; Only what the installer put there: the folder's files are listed by the installation, the settings are not.
  Delete "$SMPROGRAMS\Keyvane\Keyvane.lnk"
  Delete "$SMPROGRAMS\Keyvane\Uninstall Keyvane.lnk"
  RMDir "$SMPROGRAMS\Keyvane"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  RMDir /r "$INSTDIR\imageformats"
  RMDir /r "$INSTDIR\themes"
  RMDir /r "$INSTDIR\demo"
  RMDir /r "$INSTDIR\resources"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\*.exe"
  Delete "$INSTDIR\*.txt"
  Delete "$INSTDIR\qt.conf"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\Keyvane"
SectionEnd
