; Per-user installer of the Kestrix tray client.
;
; Built by scripts/windows-installer, which passes with /D:
;   DIST          the installed form: kestrix-client.exe, deploy.json, win\
;   OUTFILE       the installer file to write
;   VERSION       the product version, e.g. 1.3.0
;   VERSION_QUAD  the same as four numbers, for the version resource
;   FILES_NSH     the list of DIST's files (KX_INSTALL_EXECUTABLES,
;                 KX_INSTALL_DATA and KX_UNINSTALL_FILES), made from DIST
;
; It installs for the current user only and never asks for elevation: the
; client's hidden folder, its proxy setting and the rest of its state are
; the user's, and the client's update starts this program as a plain child
; without arguments and waits for its exit status (0: installed), which an
; elevation prompt would break. /S installs silently.
;
; A client and a proxy core that are running while we install are left
; running: their files are renamed aside to a name ending in ".old" (a
; running program's file can be renamed though not deleted), and the client
; deletes such files beside itself and in win\ when it next starts.

!macro KxRequire NAME
  !ifndef ${NAME}
    !error "${NAME} is not defined; build with scripts/windows-installer"
  !endif
!macroend
!insertmacro KxRequire DIST
!insertmacro KxRequire OUTFILE
!insertmacro KxRequire VERSION
!insertmacro KxRequire VERSION_QUAD
!insertmacro KxRequire FILES_NSH

; The client is an x86_64 program; a 64-bit installer also sees the
; user's folders and registry without redirection.
Target amd64-unicode
SetCompressor /SOLID lzma
; Installed files get the time of installation rather than the time they
; had in DIST, so that the installer's bytes do not depend on when DIST was
; made.
SetDateSave off
; Without this the manifest would not say "asInvoker", and Windows guesses
; from a name like "...Installer.exe" that it wants administrator rights.
RequestExecutionLevel user
ManifestDPIAware true
; A file that cannot be written fails the installation; it is never skipped
; (a silent installation would otherwise skip it and still report success).
AllowSkipFiles off

!define PRODUCT "Kestrix"
!define CLIENT_EXE "kestrix-client.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An update goes where the first installation went, even one made with /D.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

!include LogicLib.nsh
!include MUI2.nsh
!include "${FILES_NSH}"

!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Run ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION RunClient
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PRODUCT}"

; KX_SRC and KX_DIR: where a file of DIST comes from and the folder it goes
; to. SUB is "." for DIST itself or the name of a subfolder ("win").
!macro KxPaths SUB NAME
  !undef /noerrors KX_SRC
  !undef /noerrors KX_DIR
  !if "${SUB}" == "."
    !define KX_SRC "${DIST}/${NAME}"
    !define KX_DIR "$INSTDIR"
  !else
    !define KX_SRC "${DIST}/${SUB}/${NAME}"
    !define KX_DIR "$INSTDIR\${SUB}"
  !endif
!macroend

!macro KxInstallFile SUB NAME
  !insertmacro KxPaths "${SUB}" "${NAME}"
  SetOutPath "${KX_DIR}"
  ClearErrors
  File "/oname=${NAME}" "${KX_SRC}"
  Push "${KX_DIR}\${NAME}"
  Call FailOnError
!macroend

; An executable may be running: it is moved out of the way first.
!macro KxInstallExe SUB NAME
  !insertmacro KxPaths "${SUB}" "${NAME}"
  Push "${KX_DIR}"
  Push "${NAME}"
  Call MoveAside
  !insertmacro KxInstallFile "${SUB}" "${NAME}"
!macroend

!macro KxUninstallFile SUB NAME
  !insertmacro KxPaths "${SUB}" "${NAME}"
  Delete /REBOOTOK "${KX_DIR}\${NAME}"
!macroend

; Stack: FILE. Ends the installation when the error flag is set.
Function FailOnError
  Exch $0
  ${If} ${Errors}
    DetailPrint "Cannot write $0"
    MessageBox MB_OK|MB_ICONSTOP "$0 could not be written. ${PRODUCT} was not fully installed." /SD IDOK
    Abort
  ${EndIf}
  Pop $0
FunctionEnd

; Stack: NAME on top of FOLDER. Clears the way for a new FOLDER\NAME: the
; old file is deleted, or, when its program is running, renamed to
; NAME.old (NAME.<n>.old when an earlier NAME.old is still in use too).
; The renamed file is also marked for deletion at the next restart, which
; Windows grants only to administrators; the client's own clean-up at its
; next start covers everyone else. Nothing needs the restart, so the reboot
; flag is cleared again: the finish page must not offer one.
Function MoveAside
  Exch $1
  Exch
  Exch $0
  Push $2
  Push $3
  ${If} ${FileExists} "$0\$1"
    ClearErrors
    Delete "$0\$1"
    ${If} ${Errors}
      StrCpy $2 "$0\$1.old"
      StrCpy $3 0
      ; An aside from an earlier update whose program has ended since can
      ; go now; one still in use is passed by.
      Delete "$2"
      ${While} ${FileExists} "$2"
        IntOp $3 $3 + 1
        ${If} $3 > 99
          StrCpy $2 ""
          ${Break}
        ${EndIf}
        StrCpy $2 "$0\$1.$3.old"
        Delete "$2"
      ${EndWhile}
      ClearErrors
      ${If} $2 != ""
        Rename "$0\$1" "$2"
      ${Else}
        SetErrors
      ${EndIf}
      ${If} ${Errors}
        DetailPrint "Cannot replace $0\$1"
        MessageBox MB_OK|MB_ICONSTOP "$0\$1 is in use and cannot be replaced. ${PRODUCT} was not updated." /SD IDOK
        Abort
      ${EndIf}
      DetailPrint "In use, renamed to $2"
      Delete /REBOOTOK "$2"
      SetRebootFlag false
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $0
  Pop $1
FunctionEnd

Function RunClient
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\${CLIENT_EXE}"'
FunctionEnd

Section "Install"
  ; The executables first, being the files likely to be locked: one that
  ; cannot be moved out of the way ends the installation with itself and
  ; every later file as they were.
  !insertmacro KX_INSTALL_EXECUTABLES
  !insertmacro KX_INSTALL_DATA

  ClearErrors
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  Push "$INSTDIR\${UNINSTALLER}"
  Call FailOnError

  SetOutPath "$INSTDIR"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${CLIENT_EXE}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${CLIENT_EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Removes what the installer wrote and the ".old" files of updates; files
; still in use go at the next restart. The user's hidden folder
; (%USERPROFILE%\.Kestrix) is the user's data and stays.
Section "Uninstall"
  ; Out of the folder that is about to go, which Windows would otherwise
  ; keep as our working directory.
  SetOutPath "$TEMP"
  !insertmacro KX_UNINSTALL_FILES
  Delete /REBOOTOK "$INSTDIR\*.old"
  Delete /REBOOTOK "$INSTDIR\win\*.old"
  Delete /REBOOTOK "$INSTDIR\${UNINSTALLER}"
  RMDir /REBOOTOK "$INSTDIR\win"
  RMDir /REBOOTOK "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
