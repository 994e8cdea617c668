/*
 * Reads, normalises, evaluates and writes the four channel lists of a tone curve. Decoding accepts
 * either a list of x/y objects or a plain list of evenly spaced samples, and passes both through
 * normalizedPoints, which establishes the order and end points that evaluate relies on. Encoding
 * writes the lists as they stand, always in the object form.
 */
#include "engine/protocol/ToneCurve.hpp"

#include <algorithm>
#include <cmath>

#include "engine/platform/Json.hpp"

namespace kv {

namespace {

// NaN fails both comparisons and comes back as NaN, so callers that need a number must drop it
// beforehand.
double clamp01(double v) { return v <= 0 ? 0 : (v > 1 ? 1 : v); }

// On false the output may hold the points read so far; decodeChannel clears it before reuse.
bool readPoints(const json::Value& v, std::vector<ToneCurvePoint>* out) {
  if (!v.is_array()) return false;
  out->clear();
  for (const json::Value& e : v) {
    if (!e.is_object()) return false;
    auto x = e.find("x"), y = e.find("y");
    if (x == e.end() || y == e.end() || !x->is_number() || !y->is_number()) return false;
    out->push_back({x->get<double>(), y->get<double>()});
  }
  return true;
}

bool readSamples(const json::Value& v, std::vector<double>* out) {
  if (!v.is_array()) return false;
  out->clear();
  for (const json::Value& e : v) {
    if (!e.is_number()) return false;
    out->push_back(e.get<double>());
  }
  return true;
}

std::vector<ToneCurvePoint> channelOrIdentity(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return ToneCurveSettings::decodeChannel(it == obj.end() ? nullptr : &*it);
}

json::Value encodeChannel(const std::vector<ToneCurvePoint>& points) {
  // Starts as an explicit array so that an empty list is written as [] and not as null.
  json::Value a = json::Value::array();
  for (const auto& p : points) a.push_back(json::Value{{"x", p.x}, {"y", p.y}});
  return a;
}

}  // namespace

std::vector<ToneCurvePoint> ToneCurveSettings::decodeChannel(const json::Value* value) {
  if (!value || value->is_null()) return identity();
  std::vector<ToneCurvePoint> points;
  // An empty array counts as a point list here, and normalizedPoints turns it into the identity.
  if (readPoints(*value, &points)) return normalizedPoints(std::move(points));
  std::vector<double> samples;
  // At least two samples are needed, since the spacing below divides by n - 1.
  if (!readSamples(*value, &samples) || samples.size() < 2) return identity();
  const size_t n = samples.size();
  bool same = true;
  points.clear();
  for (size_t i = 0; i < n; ++i) {
    // Sample i sits at i / (n - 1): three samples land at 0, 0.5 and 1.
    const double x = static_cast<double>(i) / static_cast<double>(n - 1);
    points.push_back({x, samples[i]});
    if (!(std::fabs(x - samples[i]) < 0.000001)) same = false;
  }
  return same ? identity() : normalizedPoints(std::move(points));
}

std::vector<ToneCurvePoint> ToneCurveSettings::normalizedPoints(std::vector<ToneCurvePoint> points) {
  // Must precede the sort, because a NaN x would break the strict ordering that the comparison has
  // to provide.
  std::erase_if(points, [](const ToneCurvePoint& p) { return !std::isfinite(p.x) || !std::isfinite(p.y); });
  for (auto& p : points) {
    p.x = clamp01(p.x);
    p.y = clamp01(p.y);
  }
  // Stability keeps points with equal x in input order, so the merge below lets the last one given
  // win.
  std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
  // Keeps the 32 lowest x values; the two end points that may be added next account for the limit
  // of 34.
  if (points.size() > 32) points.resize(32);
  if (points.empty() || points.front().x > 0.000001)
    points.insert(points.begin(), {0, 0});
  else
    points.front().x = 0;
  if (points.back().x < 0.999999)
    points.push_back({1, 1});
  else
    points.back().x = 1;
  std::vector<ToneCurvePoint> merged;
  merged.reserve(points.size());
  for (const auto& p : points) {
    // The gap is measured from the point that replaced the previous one, so a close run collapses
    // to its last member: 0.5, 0.50005 and 0.5001 leave only 0.5001.
    if (!merged.empty() && p.x - merged.back().x < 0.0001)
      merged.back() = p;
    else
      merged.push_back(p);
  }
  if (merged.size() < 2) return identity();
  return merged;
}

double ToneCurveSettings::evaluate(const std::vector<ToneCurvePoint>& p, double v) {
  const size_t n = p.size();
  if (n == 0) return clamp01(v);
  v = clamp01(v);
  size_t i = n;
  for (size_t k = 0; k + 1 < n; ++k)
    if (p[k].x <= v && v <= p[k + 1].x) {
      i = k;
      break;
    }
  if (i == n) return v <= 0 ? p.front().y : p.back().y;
  const double h = std::max(p[i + 1].x - p[i].x, 0.0001);
  const double t = (v - p[i].x) / h;
  // At the ends the missing neighbour is replaced by the segment's own point, which makes that
  // slope one-sided. With the identity, v = 0.25 gives both slopes 1 and a result of 0.140625 +
  // 0.15625 - 0.046875 = 0.25.
  const size_t a = i >= 1 ? i - 1 : i;
  const size_t b = std::min(i + 2, n - 1);
  const double m0 = (p[i + 1].y - p[a].y) / std::max(p[i + 1].x - p[a].x, 0.0001);
  const double m1 = (p[b].y - p[i].y) / std::max(p[b].x - p[i].x, 0.0001);
  const double t2 = t * t, t3 = t2 * t;
  const double value = (2 * t3 - 3 * t2 + 1) * p[i].y + (t3 - 2 * t2 + t) * h * m0 + (3 * t2 - 2 * t3) * p[i + 1].y +
                       (t3 - t2) * h * m1;
  // The cubic can overshoot its points between steep neighbours, hence the final clamp.
  return value <= 0 ? 0 : (value > 1 ? 1 : value);
}

bool ToneCurveSettings::isIdentity() const {
  for (const auto* list : {&rgb, &red, &green, &blue})
    for (const auto& q : normalizedPoints(*list))
      if (!(std::fabs(q.x - q.y) < 0.000001)) return false;
  return true;
}

ToneCurveSettings decodeToneCurve(const json::Value& v, const std::string& path) {
  json::requireObject(v, path);
  ToneCurveSettings c;
  c.rgb = channelOrIdentity(v, "rgb");
  c.red = channelOrIdentity(v, "red");
  c.green = channelOrIdentity(v, "green");
  c.blue = channelOrIdentity(v, "blue");
  return c;
}

json::Value encodeToneCurve(const ToneCurveSettings& c) {
  return json::Value{{"rgb", encodeChannel(c.rgb)},
                     {"red", encodeChannel(c.red)},
                     {"green", encodeChannel(c.green)},
                     {"blue", encodeChannel(c.blue)}};
}

}  // namespace kv
