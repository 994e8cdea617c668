/*
 * Turns a negative into a positive image and, for exports, into a file on disk. convertNegative
 * chains the steps, with the image from one step feeding the next, while the pipeline argument
 * supplies the kernel, film tables and render context. exportNegative runs that chain without
 * sharpening, scales the result, snaps it to whole pixels and hands it to writeExportFile. The
 * image overload of writeExportFile holds no finished bitmap: it builds a row source whose
 * callback renders a band when the writer asks for one.
 */
#include "engine/convert/NegativeRender.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "engine/convert/DustRepair.hpp"
#include "engine/convert/ExportScaling.hpp"
#include "engine/convert/NegativeKernelSettings.hpp"
#include "engine/convert/ToneCurveCube.hpp"
#include "engine/platform/image/Filters.hpp"
#include "engine/platform/image/Node.hpp"
#include "engine/platform/imageio/ImageType.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "engine/protocol/PipelineError.hpp"

namespace kv {

namespace {

// Goes through exportTypeIdentifier so that the extension rule lives in one place; an unknown
// extension ends up as TIFF.
imageio::ImageType exportType(const std::string& path) {
  const std::string id = exportTypeIdentifier(imageio::lowercaseExtension(path));
  return id == std::string("public.jpeg") ? imageio::ImageType::jpeg
         : id == std::string("public.png") ? imageio::ImageType::png : imageio::ImageType::tiff;
}

imageio::WriteProperties exportProperties(double quality) {
  imageio::WriteProperties props;
  // std::clamp hands a NaN back unchanged, because its comparisons are false, so NaN becomes 1.0
  // first. A quality of 0 gives 0.01 and 3 gives 1.
  props.quality = std::clamp(std::isnan(quality) ? 1.0 : quality, 0.01, 1.0);
  return props;
}

}  // namespace

// Looks up the table for the chosen look and blends it in by strength. Where nothing can be
// applied the input image comes back, so the caller needs no failure check.
img::Image applyPrintFilmLook(const ImagePipeline& pipeline, const img::Image& image, const ConversionSettings& conv) {
  if (conv.printFilmLook == PrintFilmLook::none || pipeline.printFilmLUTs.empty()) return image;
  const auto it = pipeline.printFilmLUTs.find(conv.printFilmLook);
  if (it == pipeline.printFilmLUTs.end()) return image;
  double s = conv.printFilmLookStrength / 100.0;
  // Written as a negated comparison so that a NaN strength leaves here too.
  if (!(s > 0)) return image;
  s = std::min(s, 1.0);
  if (s <= 0.0001) return image;
  // The table lives as long as the pipeline (the process): borrow its data without copying.
  const img::filters::CubeData cube{it->second.dimension,
                                    std::shared_ptr<const std::vector<float>>(std::shared_ptr<void>(), &it->second.data)};
  // The cube's shared_ptr has no owner and keeps nothing alive, so the pipeline's table must
  // outlast the use made of it.
  const img::Image looked = img::filters::colorCube(image, cube, pipeline.workingColorSpace);
  if (looked.isEmpty() || looked.sameObject(image)) return image;
  // Keeps the result on the input's extent, which the later steps use to map normalized
  // rectangles.
  const img::Image cut = looked.cropped(image.extent());
  // Full strength needs no blend; a strength of 50 gives s = 0.5 and goes on to the dissolve.
  if (s >= 0.9999) return cut;
  const img::Image mixed = img::filters::dissolve(image, cut, float(s));
  return mixed.isEmpty() ? image : mixed.cropped(image.extent());
}

// The order matters: dust repair comes before sharpening, so dust edges are not sharpened first,
// and the crop comes last, so that both normalized regions are mapped against the uncropped
// extent.
img::Image convertNegative(const ImagePipeline& pipeline, const img::Image& image, const FilmBase& filmBase,
                           const ConversionSettings& conv, const EditSettings& edit,
                           const std::optional<Rect>& photoRegion, const std::optional<Rect>& cropRegion,
                           bool forRender) {
  if (!pipeline.negativeKernel) throw PipelineError::kernelUnavailable();
  auto converted = applyNegativeKernel(*pipeline.negativeKernel, image, filmBase, conv, edit, photoRegion);
  if (!converted) throw forRender ? PipelineError::cannotRender() : PipelineError::cannotExport();
  img::Image current = ToneCurveRenderer::apply(*converted, edit.toneCurve);
  current = applyPrintFilmLook(pipeline, current, conv);
  if (edit.dustRemovalStrength && *edit.dustRemovalStrength > 0) {
    std::optional<img::Rect> region;
    if (photoRegion) region = mapNormalizedRect(current.extent(), *photoRegion);
    current = removeDust(*pipeline.context, current, *edit.dustRemovalStrength, region).image;
  }
  if (forRender && edit.sharpening > 0) {
    // A setting of 40 gives an amount of 1.0 and 20 gives 0.5. An empty filter result keeps the
    // unsharpened image.
    const img::Image sharp = img::filters::sharpenLuminance(current, float(edit.sharpening / 40.0));
    if (!sharp.isEmpty()) current = sharp;
  }
  if (cropRegion) current = current.cropped(mapNormalizedRect(current.extent(), *cropRegion));
  return current;
}

const char* exportTypeIdentifier(const std::string& extension) {
  std::string e = extension;
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char may hold for non-ASCII bytes.
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (e == "jpg" || e == "jpeg") return "public.jpeg";
  if (e == "png") return "public.png";
  return "public.tiff";
}

std::pair<int64_t, int64_t> exportNegative(const ImagePipeline& pipeline, const img::Image& image, const std::string& path,
                    const FilmBase& filmBase, const ConversionSettings& conv, const EditSettings& edit,
                    const std::optional<Rect>& photoRegion, const std::optional<Rect>& cropRegion, int colorSpaceCode,
                    double quality, int outputSizeCode, bool turned) {
  const img::Image converted = convertNegative(pipeline, image, filmBase, conv, edit, photoRegion, cropRegion, false);
  const img::Image scaled = wholePixels(scaleForExport(converted, outputSizeCode));
  const img::Rect e = scaled.extent();
  // Such an extent has no usable pixel size, so the export stops before the writer is called.
  if (e.isEmpty() || e.isInfinite()) throw PipelineError::cannotExport();
  const img::Rect r = img::coveringPixels(e).toRect();
  writeExportFile(path, *pipeline.context, scaled, r, exportColorSpace(colorSpaceCode), quality, turned);
  return {int64_t(r.width), int64_t(r.height)};
}

imageio::RowSource exportRows(const img::Context& context, const img::Image& image, const img::Rect& r,
                              const color::ColorSpacePtr& space, bool turned) {
  imageio::RowSource rows;
  // The negated tests also catch NaN sizes, and the area is computed in double so the product
  // cannot overflow an integer. A refused rectangle returns rows without a fill callback, which
  // writeExportFile takes as failure.
  if (!(r.width >= 1) || !(r.height >= 1) || r.width * r.height > double(img::kMaxPixels)) return rows;
  rows.width = int(r.width);
  rows.height = int(r.height);
  rows.format = img::PixelFormat::RGBA16;
  rows.colorSpace = space ? space : context.workingColorSpace();
  // A band is an encoder's strip (tens of rows): a graph reading far around each pixel would make
  // its margins again for every band, so it is made whole.
  rows.wholeBands = turned || (image.node() && image.node()->reach() > 4);
  // Image, rectangle and space are copied into the callback, but the context is held by reference
  // and must live as long as the rows are in use.
  rows.fill = [&context, image, r, space](int first, img::Bitmap& band) {
    // Rows count down from the top while image y grows upward, so the band is measured from the
    // upper edge. With r.y = 0 and a height of 100, a 16-row band at first = 0 starts at y = 84,
    // and one at first = 84 starts at y = 0.
    const img::Rect part{r.x, r.y + r.height - double(first) - double(band.height), r.width, double(band.height)};
    return context.render(image, part, band.format, space, band.data.get(), band.rowBytes);
  };
  return rows;
}

void writeExportFile(const std::string& path, const img::Context& context, const img::Image& image,
                     const img::Rect& r, const color::ColorSpacePtr& space, double quality, bool turned) {
  const imageio::RowSource rows = exportRows(context, image, r, space, turned);
  if (!rows.fill) throw PipelineError::cannotExport();
  if (!imageio::writeImage(path, rows, exportType(path), exportProperties(quality)))
    throw PipelineError::cannotExport();
}

void writeExportFile(const std::string& path, const img::Bitmap& bitmap, double quality) {
  if (!imageio::writeImage(path, bitmap, exportType(path), exportProperties(quality)))
    throw PipelineError::cannotExport();
}

}  // namespace kv
