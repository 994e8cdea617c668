// A LibRaw processor with four of its per-pixel passes replaced: plain 16-bit DNG sensor data is
// read in one piece and mapped on all threads (LibRaw reads it a row and a pixel at a time); the
// colour scaling runs on all threads (LibRaw's own loop is single-threaded, 0.3 s at 24 MP); the
// image LibRaw allocates goes on huge pages where the system allows; the AHD demosaic runs LibRaw's
// own code on chunks of the image, all threads at once (LibRaw splits the image into only about
// eight strips, leaving the other cores idle); and the camera → RGB pass is skipped, since the
// filter asks LibRaw for camera colour and converts in float itself (LibRaw would only fill an
// output histogram there). The result is the same image bit for bit.
#pragma once

#include <libraw/libraw.h>

namespace kv::raw {

// The neutral rendering: linear camera colour scaled by the as-shot multipliers and nothing else.
void setNeutralParams(libraw_output_params_t& p);

class RawProcessor : public LibRaw {
 public:
  RawProcessor() : LibRaw(LIBRAW_OPTIONS_NONE) {}
  // false: LibRaw's own loops, the reference the replacements are checked against.
  bool threadedLoops = true;
  // The sensor data freed once LibRaw has copied it into its image, before the demosaic, for a
  // caller that processes once: 2 bytes a photosite less at the peak.
  bool freeRawBeforeDemosaic = false;
  // Sides of the demosaic's chunks (multiples of 8); 0 chooses them from the image and the threads.
  int demosaicChunkWidth = 0, demosaicChunkHeight = 0;

  // LibRaw's, with the one-piece read where the file is a plain 16-bit DNG.
  int unpack();
  // LibRaw's, with the chunked demosaic where LibRaw would run AHD on the whole image.
  int dcraw_process();
  // Frees the sensor data and closes the file: after processing only the image is needed.
  void releaseRawData();
  void freeRawData();  // the sensor data alone

 protected:
  void copy_bayer(unsigned short cblack[4], unsigned short* dmaxp) override;
  void scale_colors_loop(float scale_mul[4]) override;
  void convert_to_rgb_loop(float out_cam[3][4]) override;

 private:
  bool plainDng16();
  void loadPlainDng16();
  void (LibRaw::*libRawLoad_)() = nullptr;
  static void interpolateBayer(void* self);
  void chunkedAhd();
};

}  // namespace kv::raw
