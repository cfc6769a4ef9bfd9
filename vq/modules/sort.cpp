#include "sort.h"

#include <cstddef>
#include <cstring>

#include "interfc.h"
#include "memctrl.h"

namespace {

// One node of the explicit quicksort stack: a range bound and the node below it.
struct StackNode {
  int32_t Value;
  StackNode* Below;
};

void Push(StackNode** top, int32_t value) {
  StackNode* node = static_cast<StackNode*>(allocatememory(sizeof(StackNode), "sort", __LINE__));
  if (node == nullptr) {
    FatalError("\nERROR: allocate Push\n");
  }
  node->Value = value;
  node->Below = *top;
  *top = node;
}

int32_t Pop(StackNode** top) {
  StackNode* node = *top;
  if (node == nullptr) {
    FatalError("\nERROR: Stack empty, cannot POP.\n");
  }
  const int32_t value = node->Value;
  *top = node->Below;
  deallocate(node);
  return value;
}

inline unsigned char* At(unsigned char* base, int32_t index, int32_t size) {
  return base + static_cast<std::ptrdiff_t>(index) * size;
}

inline void SwapBytes(unsigned char* a, unsigned char* b, int32_t size) {
  for (int32_t k = 0; k < size; ++k) {
    const unsigned char t = a[k];
    a[k] = b[k];
    b[k] = t;
  }
}

// Insertion sort of positions first .. last: each element moves toward first one swap at a time
// while it comes before its left neighbour.  Stable.
void InsertRange(unsigned char* base, int32_t first, int32_t last, int32_t size, void* parameter,
                 SortComparator before) {
  for (int32_t k = first + 1; k <= last; ++k) {
    for (int32_t m = k; m > first; --m) {
      unsigned char* moving = At(base, m, size);
      unsigned char* left = At(base, m - 1, size);
      if (!before(moving, left, parameter)) break;
      SwapBytes(moving, left, size);
    }
  }
}

}  // namespace

void QuickSort(void* array, int32_t count, int32_t size, void* parameter, SortComparator before) {
  unsigned char* base = static_cast<unsigned char*>(array);
  StackNode* stack = nullptr;
  Push(&stack, 0);
  Push(&stack, count - 1);
  while (stack != nullptr) {
    const int32_t last = Pop(&stack);
    const int32_t first = Pop(&stack);
    if (first > last) {
      FatalError("ERROR: SORT; first>last (%i>%i)\n", first, last);
    }
    if (last - first <= 4) {
      InsertRange(base, first, last, size, parameter, before);
      continue;
    }
    unsigned char* pivot = static_cast<unsigned char*>(
        allocatememory(static_cast<std::size_t>(size), "sort", __LINE__));
    std::memcpy(pivot, At(base, first + (last - first) / 2, size), static_cast<std::size_t>(size));
    int32_t i = first - 1;
    int32_t j = last + 1;
    for (;;) {
      // The scans stop at the pivot's value with a strict order; a comparator that is not one
      // would run them past each other, or past the range, and is stopped before any such read.
      for (;;) {
        ++i;
        if (i >= j + 2 || i > last) {
          FatalError("ERROR: left=%i right=%i when left++\n", i, j);
        }
        if (!before(At(base, i, size), pivot, parameter)) break;
      }
      for (;;) {
        --j;
        if (i >= j + 2 || j < first) {
          FatalError("ERROR: left=%i right=%i when right++\n", i, j);
        }
        if (!before(pivot, At(base, j, size), parameter)) break;
      }
      if (j > i) {
        SwapBytes(At(base, i, size), At(base, j, size), size);
      } else {
        break;
      }
    }
    deallocate(pivot);
    // The right part (j + 1 .. last) is taken next, the left part (first .. j) after it.
    Push(&stack, first);
    Push(&stack, j);
    Push(&stack, j + 1);
    Push(&stack, last);
  }
}

void InsertSort(void* array, int32_t count, int32_t size, void* parameter, SortComparator before) {
  InsertRange(static_cast<unsigned char*>(array), 0, count - 1, size, parameter, before);
}
