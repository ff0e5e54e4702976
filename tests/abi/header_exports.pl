# Prints the names a C header declares with its export macro, one a line:
#   perl header_exports.pl HEADER API
use strict;
use warnings;
my ($header, $api) = @ARGV;
open(my $in, '<', $header) or die "$header: $!\n";
local $/;
my $text = <$in>;
$text =~ s{/\*.*?\*/}{ }gs;                  # comments
$text =~ s{//[^\n]*}{}g;
$text =~ s{^[ \t]*#(?:[^\n]*\\\n)*[^\n]*}{}mg; # directives, continued lines included
for my $decl (split /;/, $text) {
  next unless $decl =~ /\b\Q$api\E\b(.*)/s;
  my $rest = $1;
  if ($rest =~ /\(\s*\*\s*(\w+)\s*\)/) {     # a function pointer variable
    print "$1\n";
  } elsif ($rest =~ /(\w+)\s*\(/) {          # a function: the name before its parameters
    print "$1\n";
  } elsif ($rest =~ /(\w+)\s*(?:\[[^\]]*\]\s*)*$/) {  # a variable
    print "$1\n";
  }
}
