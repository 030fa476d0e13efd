#pragma once

class QLabel;
class QMovie;

// Plays `movie`, a skin's 1x animation, in `label` (null: none), as
// QLabel::setMovie() does; where the label is painted at a pixel ratio above 1
// its frames are the skin's 2x drawing at the 1x frame size instead of the 1x
// frames blown up. The 1x movie stays the label's movie(): starting, stopping
// and its frame numbers are still done through it. For labels without a frame
// or scaled contents. GUI thread only.
void setSkinMovie(QLabel* label, QMovie* movie);
