# The whole tests that the Windows build does not run under Wine, each with
# why: what Wine does not emulate (only a real Windows can judge those) and
# what is not yet written for Windows. A test that only needs a link or a
# junction is not here: it plants them through tests/support/links.h and
# leaves out, alone, the rows Wine cannot show. The reasons are worded in
# tests/support/windows_skips.h (named below by their WindowsSkip), which the
# tests that skip themselves use. Read by CTest in the cross build's test
# folders after the tests are listed; they show as "Disabled". On Windows
# itself (a native build) every test runs.
set(arvendo_wine_skips
  # WindowsSkip::sharing_modes: Wine lets a file that another handle holds
  # open be replaced or read in ways Windows refuses, so the
  # changed-while-read cases.
  staging_test.StagingTest.FileChangedWhileReadIsRefused
  folder_import_tests.FolderImportScan.AFileReplacedWhileReadIsStillChanging
  # WindowsSkip::inherited_console: Wine hands a windowed program its
  # parent's console by itself, so the program's own attaching to it is seen
  # only on Windows.
  windows_resources_tests.WindowsConsole.AWindowedStartFromAConsoleWritesThere
  # WindowsSkip::tls_handshake_time: time limits of 1 s per request, or
  # heartbeats every 100 ms, that a TLS handshake under Wine overruns on a
  # loaded machine (they hold on Linux and on a real Windows).
  matrix_tests.MatrixClientTest.ReleaseManifestAndDownloadSendNoBearer
  matrix_tests.MatrixClientTest.GetIsRetriedOnceAfterThePause
  matrix_tests.MatrixClientTest.ReadTimeOuts
  matrix_tests.MatrixClientTest.TwoThreadsShareOneClient
  runtime_tests.Session.LoginApprovedInTheLastIntervalIsFetchedAtTheDeadline
  runtime_tests.ShortLease.FailingHeartbeatMakesCheckRefuse
  # WindowsSkip::shell_script_stand_ins and not yet written for Windows: the
  # Linux registration (manifest files in the Chrome and Chromium folders)
  # and a shell-script Chrome; the Windows registration (HKCU in both
  # registry views) is checked by platform_tests.
  setup_tests.Setup.PrepareInstallsWritesTheManifestAndRegistersIt
  setup_tests.Setup.BadPackagesAreRefusedBeforeAnythingIsWritten
  setup_tests.Setup.FailedHostCheckKeepsThePreviousIntegration
  setup_tests.Setup.HostThatCannotStartIsReportedWithTheSystemsCode
  setup_tests.Setup.ExtensionsPageOpensInChromeOrFailsWithoutIt
)
# Names of tests in other folders are passed over.
set_tests_properties(${arvendo_wine_skips} PROPERTIES DISABLED TRUE)
