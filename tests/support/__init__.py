"""Helpers the test folders share: states with a reducer trail and the steps writing it, the places a step under
test stands in, and the savers a run and its resumes use."""
