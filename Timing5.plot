set output 'Timing5.svg
set terminal svg
set multiplot
set grid
set title "Clients duration"
set xlabel "audio cycles"
set ylabel "usec"
plot "/tmp/w19/prof1.log" using 10 title "parec/47" with lines
unset multiplot
unset output
