// A straight line through points that arrive one at a time, older points
// weighing less (exponentially weighted least squares): how one clock runs
// against another, measured from pairs of readings that carry jitter. Kept
// as weighted means and co-moments, updated in place, so that the sums stay
// exact for hours of points. No allocation: fit for a real-time thread.
#pragma once

namespace corvela {

struct ClockFit {
  // The slope taken until the points span `minSpan` on x.
  double priorSlope = 0;
  double minSpan = 0;

  bool empty() const { return weight == 0; }
  double slope() const {
    if (lastX - firstX >= minSpan && covXX > 0) return covXY / covXX;
    return priorSlope;
  }
  double yAt(double x) const { return meanY + slope() * (x - meanX); }
  double xAt(double y) const { return meanX + (y - meanY) / slope(); }

  // A point of weight `w`; all before it now weigh `forget` (0 to 1) times
  // what they did.
  void add(double x, double y, double w, double forget) {
    if (empty()) firstX = x;
    lastX = x;
    weight = forget * weight + w;
    const double dx = x - meanX;
    const double dy = y - meanY;
    meanX += w / weight * dx;
    meanY += w / weight * dy;
    covXX = forget * covXX + w * dx * (x - meanX);
    covXY = forget * covXY + w * dx * (y - meanY);
  }

 private:
  double firstX = 0;
  double lastX = 0;
  double weight = 0;
  double meanX = 0;
  double meanY = 0;
  double covXX = 0;
  double covXY = 0;
};

}  // namespace corvela
