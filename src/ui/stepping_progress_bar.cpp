/*
 * Draws a moving block instead of a value. The constructor fixes the range at 0..STEPS and hides
 * the text. Each timer tick calls step(), which moves position_ one unit and reverses direction at
 * either end. paintEvent draws an empty groove and, only while the timer runs, a chunk at
 * position_. stop() resets position and direction so the next start begins at the left end.
 */
#include "ui/stepping_progress_bar.h"

#include <QPainter>
#include <QStyle>

#include <algorithm>
#include <QStyleOptionProgressBar>

namespace arvendo::ui {

SteppingProgressBar::SteppingProgressBar(QWidget* parent) : QProgressBar(parent) {
  setRange(0, STEPS);
  setValue(0);
  setTextVisible(false);
  connect(&timer_, &QTimer::timeout, this, &SteppingProgressBar::step);
}

void SteppingProgressBar::start(int interval_ms) {
  timer_.start(interval_ms);
  update();
}

void SteppingProgressBar::stop() {
  timer_.stop();
  position_ = 0;
  direction_ = 1;
  update();
}

void SteppingProgressBar::step() {
  // Checks the next position before moving. At 100 going +1, 101 exceeds STEPS, so the direction
  // flips and the position becomes 99. At 0 going -1, the position becomes 1.
  if (position_ + direction_ < 0 || position_ + direction_ > STEPS) direction_ = -direction_;
  position_ += direction_;
  update();
}

void SteppingProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOptionProgressBar groove;
  initStyleOption(&groove);
  groove.progress = groove.minimum;
  style()->drawControl(QStyle::CE_ProgressBarGroove, &groove, &painter, this);
  if (!timer_.isActive()) return;
  // The block is a fifth of the bar wide and travels across the rest.
  QRect inner = style()->subElementRect(QStyle::SE_ProgressBarContents, &groove, this);
  int block = std::max(8, inner.width() / 5);
  // For an inner width of 200, the block is 40 wide. At position 50 it starts at left + 160*50/100
  // = left + 80.
  int x = inner.left() + (inner.width() - block) * position_ / STEPS;
  QStyleOptionProgressBar chunk = groove;
  chunk.rect = QRect(x, inner.top(), block, inner.height());
  // A range of 0..1 with progress 1 makes the style fill the whole chunk rectangle.
  chunk.minimum = 0;
  chunk.maximum = 1;
  chunk.progress = 1;
  style()->drawControl(QStyle::CE_ProgressBarContents, &chunk, &painter, this);
}

}  // namespace arvendo::ui
