# How long the longest tests take on two cores, in seconds: ctest starts these first, so that
# none is left running alone at the end of a run. Read by ctest once the tests are known (the
# end-to-end tests' names come from their executables), so names are as ctest lists them.
foreach(
  cost_and_name
  "200|PlayerProcess.SwitchesLeaveNothingBehindWhereTheGlSinkFindsNoDisplay"
  "120|PlayerProcess.LongLoopDoesNotGrow"
  "116|PlayerProcess.StalledSourceIsSaidAndNeverHoldsAStop"
  "72|Loop/ContentAtThePath.IsWaitedOutAndTheLoopGoesOn/AppendedToForMoreThanAMinute  # GetParam() = AppendedToForMoreThanAMinute"
  "50|PlayerProcess.ShareThatStopsAnsweringNeverHoldsAStop"
  "48|PlayerProcess.NewFileSlowToAnswerIsTriedAgainWhileTheOldClipPlaysOn"
  "38|PlayerProcess.StartHeldAtTheMediaFileIsSaid"
  "40|PlayerProcess.SwitchesLeaveNothingBehindOnTheSuitesSinks"
  "35|PlayerProcess.MediaCutShortEndsShortlyAfterItsRealEnd"
  "31|PlayerProcess.OneCoreFramesOnTime"
  "25|PlayerProcess.BadStretchIsSaidOnceAndPlayedUpToLoopAfterLoop"
  "26|Desktop.LoopsSeenAndHeardAgain"
  "22|PlayerProcess.ErrorDuringAHoldIsReportedAndEndsTheRun"
  "17|Loop/ContentAtThePath.IsWaitedOutAndTheLoopGoesOn/SlowCopyOfAnMp4WithItsIndexAtTheEnd  # GetParam() = SlowCopyOfAnMp4WithItsIndexAtTheEnd"
  "17|Loop/ContentAtThePath.IsWaitedOutAndTheLoopGoesOn/GarbageMovedInThenAClip  # GetParam() = GarbageMovedInThenAClip"
  "16|Desktop.PlaysOnceSeenAndHeard"
  "15|PlayerProcess.MissingDecoderIsSaidOnce"
  "15|PlayerProcess.HoldFollowsMediaWhoseLengthIsNotKnownAtTheStart"
  "14|PlayerProcess.StatusSaysWhatIsNeitherSeenNorHeard")
  string(FIND "${cost_and_name}" "|" bar)
  string(SUBSTRING "${cost_and_name}" 0 ${bar} cost)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${cost_and_name}" ${after} -1 name)
  set_tests_properties("${name}" PROPERTIES COST ${cost})
endforeach()
