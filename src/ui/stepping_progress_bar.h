#pragma once
// An indeterminate progress bar that moves its block one step per timer tick,
// bouncing between the ends: the look of a busy bar whose pace the window
// sets (start(12) steps every 12 ms), rather than the style's own animation.
#include <QProgressBar>
#include <QTimer>

namespace arvendo::ui {

class SteppingProgressBar : public QProgressBar {
  Q_OBJECT
 public:
  explicit SteppingProgressBar(QWidget* parent = nullptr);

  void start(int interval_ms);
  void stop();
  bool moving() const { return timer_.isActive(); }
  // One step; the block's position runs 0..STEPS and back.
  void step();
  int position() const { return position_; }

  static constexpr int STEPS = 100;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer timer_;
  int position_ = 0;
  int direction_ = 1;
};

}  // namespace arvendo::ui
