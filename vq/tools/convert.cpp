#include "convert.h"

#include "interfc.h"

void TableToCodebook(const VectorTable& table, int32_t blockSizeX, int32_t blockSizeY, int kind,
                     const char* name, Codebook& codebook) {
  int32_t minValue = 0;
  int32_t maxValue = 0;
  TableValueRange(table, &minValue, &maxValue);
  const int32_t totalFreq = TableTotalFreq(table, name);
  CreateNewTrainingSet(codebook, table.Count, blockSizeX, blockSizeY,
                       BytesPerElementForRange(minValue, maxValue), minValue, maxValue, 0, "");
  if (kind != TSFILE) SetVerString(codebook.VersionString, kind);
  const int32_t dimension = table.Dimension;
  for (int32_t i = 0; i < table.Count; i++) {
    CopyVector(table.Values + static_cast<int64_t>(i) * dimension, codebook.Book[i].Vector,
               dimension);
    codebook.Book[i].Freq = table.Freq[i];
  }
  codebook.TotalFreq = totalFreq;
  CalculateVectorMeans(codebook);
}

void ImageToTrainingSet(const Image& image, int32_t blockWidth, int32_t blockHeight,
                        Codebook& trainingSet) {
  const int32_t columns = BlockColumns(image, blockWidth);
  const int32_t rows = BlockRows(image, blockHeight);
  const int64_t count = int64_t{columns} * rows;
  if (count > 0x7FFFFFFF) {
    FatalError("ERROR: the image gives too many blocks (%lld).\n", static_cast<long long>(count));
  }
  CreateNewTrainingSet(trainingSet, static_cast<int32_t>(count), blockWidth * image.Channels,
                       blockHeight, image.MaxValue > 255 ? 2 : 1, 0, image.MaxValue, 0, "");
  for (int32_t row = 0; row < rows; row++) {
    for (int32_t column = 0; column < columns; column++) {
      BookNode& entry = trainingSet.Book[row * columns + column];
      ExtractBlock(image, column, row, blockWidth, blockHeight, entry.Vector);
      entry.Freq = 1;
    }
  }
  trainingSet.TotalFreq = static_cast<int32_t>(count);
  CalculateVectorMeans(trainingSet);
}
