// Prints the printable code point ranges for src/plugin/printable_table.cc:
// Unicode letters, marks, numbers, punctuation, symbols and U+0020, taken
// from the unicode tables of Go's standard library.
//
//	go run printable_ranges.go
package main

import (
	"fmt"
	"unicode"
)

func main() {
	start := -1
	n := 0
	for r := 0; r <= unicode.MaxRune+1; r++ {
		p := r <= unicode.MaxRune && unicode.IsPrint(rune(r))
		if p && start < 0 {
			start = r
		}
		if !p && start >= 0 {
			fmt.Printf("    {0x%X, 0x%X},\n", start, r-1)
			n++
			start = -1
		}
	}
	fmt.Printf("// %d ranges, unicode %s\n", n, unicode.Version)
}
