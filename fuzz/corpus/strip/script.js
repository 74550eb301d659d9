let a = 1; // one
const r = /[/*]+/g; /* two
lines */ t = `${x /* c */} //`;
return /x/.test(s) / 2;
