set output 'Timing3.svg
set terminal svg
set multiplot
set grid
set title "Clients end date"
set xlabel "audio cycles"
set ylabel "usec"
plot "/tmp/w19/prof1.log" using 1 title "Audio period" with lines, "/tmp/w19/prof1.log" using 8 title "parec/47" with lines
unset multiplot
unset output
